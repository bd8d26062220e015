#pragma once
// -console: the status screen over the service manager and the installer.

[[noreturn]] void runServiceConsole();
