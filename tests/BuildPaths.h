#pragma once

// Where this build put what the tests and benchmarks start or read. Each
// program defines the ones it was given in a file the build writes
// (cmake/BuildPaths.cmake), so a checkout's paths stay out of the compile of
// every source that uses them.
namespace build_paths {

const char* testFixtures();        // tests/fixtures of the checkout
const char* sourceDir();           // the checkout
const char* serviceProgram();      // KestoService
const char* cloudsimProgram();     // the test cloud as a program
const char* agentDriver();         // the agent run in a process of its own
const char* provisionHelper();     // provisioning as a program
const char* upgradeAgentHelper();  // the upgrade half of the agent as a program

}  // namespace build_paths
