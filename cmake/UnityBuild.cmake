# Unity builds: a target's sources are compiled in batches, each batch one
# translation unit that includes its files one after another, so the
# standard library, Poco, protobuf's message classes and GoogleTest are
# parsed and instantiated once per batch instead of once per file. On a cold
# compiler cache this is most of a build's CPU time.
#
# What it asks of a source file (units change as files come and go, so the
# rule is per folder, not per unit):
# - a name at namespace scope that is not in a header (anonymous namespace,
#   `static`, file-local `using`/alias, macro) is unique within its folder:
#   name helpers after what they serve (`gateFrame`, not `frame`), or move
#   one used by several files into a shared header of the folder;
# - a `using namespace` at file scope reaches into the files after it in the
#   unit: only for the folder's own shared helpers (`codec_test`), which
#   every file of the folder may see;
# - a macro defined in the file is #undef'd at its end.
# Check every folder whole with -DKESTO_UNITY_BATCH=1000 (one unit per folder).
#
# A file that includes a header listed in KESTO_OWN_UNIT_INCLUDES is compiled
# on its own: net-snmp's headers define macros (READ, WRITE, …) that break
# protobuf's headers included after them, <syslog.h>'s macros and
# functions clash with the generated namespace `syslog`, and <termios.h>
# (through <pty.h> and the shell tests' ShellPty.h) defines names such as
# ECHO that generated enums use.
option(KESTO_UNITY "Compile each target's sources in batches (unity build)" ON)
# Units of 8 were measured (bench/JOURNAL.md, "CI time"); larger ones leave a
# 2-core machine fewer steps to share at the end of a build and need more
# memory each.
set(KESTO_UNITY_BATCH "" CACHE STRING "Files per unity batch; empty: each target's own size")
set(KESTO_OWN_UNIT_INCLUDES "net-snmp/|agentlib/snmp/NetSnmpInternal\\.h|syslog\\.h|pty\\.h|termios\\.h|shell/ShellPty\\.h")

# kesto_unity_build(<target> <batch size>): the target's sources are
# compiled in units of at most <batch size> files of one folder each, the
# files of a folder spread evenly over its units. A unit never spans two
# folders, so a name clash can only be between files of one folder, and a
# file added to a folder moves only that folder's files between units.
function(kesto_unity_build target batch)
  if(NOT KESTO_UNITY)
    return()
  endif()
  if(KESTO_UNITY_BATCH)
    set(batch ${KESTO_UNITY_BATCH})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # g++ takes a type of an anonymous namespace in an included file for one
  # in a header that several units share; in a unit the included file is
  # the source itself, compiled once.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  get_target_property(sources ${target} SOURCES)
  set(folders)
  foreach(source ${sources})
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    file(STRINGS ${source} own_unit REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](${KESTO_OWN_UNIT_INCLUDES})")
    if(own_unit)
      # Files without a group are compiled on their own.
      continue()
    endif()
    get_filename_component(folder ${source} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    list(APPEND folders ${key})
    list(APPEND files_${key} ${source})
    get_filename_component(name_${key} ${folder} NAME)
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(key ${folders})
    list(SORT files_${key})
    list(LENGTH files_${key} count)
    math(EXPR units "(${count} + ${batch} - 1) / ${batch}")
    set(index 0)
    foreach(source ${files_${key}})
      math(EXPR unit "${index} * ${units} / ${count}")
      set_source_files_properties(${source} TARGET_DIRECTORY ${target}
        PROPERTIES UNITY_GROUP "${name_${key}}_${unit}")
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()
endfunction()
