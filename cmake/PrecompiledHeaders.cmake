# Precompiled headers: the standard library, Poco, protobuf with the message
# classes nearly every file reaches through the actor runtime, and (for the
# test programs) GoogleTest. Two header sets are compiled once per build
# tree, each in a target of its own, and every other target reuses them, so
# a new folder or file needs nothing here.
#
# A file still includes what it uses: the build without them
# (-DKESTO_PCH=OFF) must keep compiling.
#
# Off by default, measured under ASan + UBSan on the shared 8-core machine:
# - g++ 12 does not gain: it restores the whole image into every file and
#   compiles its deferred inline code again (an empty file 3 -> 7 CPU-s, a
#   cloud actor 19 -> 23 CPU-s);
# - clang 14 gains (a cloud actor 9.4 -> 4.0 CPU-s), but the message classes
#   open a namespace `syslog`, which clashes with <syslog.h> in the files that
#   use it (platform, SNMP), so a clang tree needs those headers out of the set
#   or those targets left out first.
option(KESTO_PCH "Precompile the headers of the standard library, Poco, protobuf and GoogleTest" OFF)

set(KESTO_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
  <sstream> <stdexcept> <string> <string_view> <thread> <unordered_map> <utility>
  <vector>
  <Poco/Exception.h> <Poco/String.h> <Poco/URI.h> <Poco/Timestamp.h> <Poco/Timespan.h>
  <Poco/Net/SocketAddress.h> <Poco/Net/IPAddress.h> <Poco/Net/StreamSocket.h>
  <Poco/Net/ServerSocket.h> <Poco/Net/NetException.h> <Poco/Net/HTTPRequest.h>
  <Poco/Net/HTTPResponse.h> <Poco/Net/HTTPClientSession.h>
  <google/protobuf/arena.h> <google/protobuf/message.h>
  <agent/protocol.pb.h> <agent/v1/agent.pb.h> <agent/v1/internal.pb.h>
  <agent/v2/agent.pb.h> <agent/v2/routing.pb.h>)
set(KESTO_TEST_PCH_HEADERS ${KESTO_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# kesto_precompiled_headers(<target> [TEST]): <target> reuses the library
# set, or with TEST the test set. The target must be compiled with the same
# flags as the holders below: our warnings, no flags of its own beyond
# definitions and include folders.
function(kesto_precompiled_headers target)
  if(NOT KESTO_PCH)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "TEST" "" "")
  if(arg_TEST)
    set(holder kesto_test_pch)
    set(headers ${KESTO_TEST_PCH_HEADERS})
    set(links kesto_proto Poco::Net GTest::gtest GTest::gmock)
  else()
    set(holder kesto_pch)
    set(headers ${KESTO_PCH_HEADERS})
    set(links kesto_proto Poco::Net)
  endif()
  if(NOT TARGET ${holder})
    # Defined at the first use, in the top folder's scope for its flags.
    add_library(${holder} STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/PchHolder.cpp)
    target_compile_options(${holder} PRIVATE ${KESTO_WARNINGS})
    target_link_libraries(${holder} PRIVATE ${links})
    target_precompile_headers(${holder} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${holder})
endfunction()
