#pragma once

// Assigns the FTP server, service and session factory hooks.
void registerFtpProps();
