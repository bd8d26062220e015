#include "service/ScriptRun.h"

#include <Poco/Exception.h>

#include "agentlib/core/BoundedRun.h"

bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

ScriptRunResult runShellScript(const std::string& folder, const std::string& fileName, int64_t timeoutMs,
                               std::size_t maxOutput) {
    if (!isPlainFileName(fileName)) {
        ScriptRunResult result;
        result.error = "not a plain file name: " + fileName;
        return result;
    }
    return runProgram("/bin/sh", {"sh", "./" + fileName}, folder, timeoutMs, maxOutput);
}

ScriptRunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                           const std::string& folder, int64_t timeoutMs, std::size_t maxOutput) {
    ScriptRunResult result;
    // The bounded runner names the program as its argv[0].
    const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
    BoundedRunResult run;
    try {
        run = runBounded(program, rest, folder, timeoutMs, maxOutput);
    } catch (const Poco::Exception& error) {
        result.error = error.message();
        return result;
    }
    result.started = true;
    result.output = std::move(run.output);
    result.truncated = run.dropped > 0;
    result.timedOut = run.timedOut;
    result.exitStatus = run.timedOut ? -1 : run.exitCode;
    return result;
}
