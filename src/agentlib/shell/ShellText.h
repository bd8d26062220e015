#pragma once
// Line handling of the diagnostic shell: trimming, splitting into words,
// and the forms of a line and of a configuration value that may be written
// to a log (credentials typed by the operator, or sent by the cloud as a
// shell command, never reach a log file).

#include <string>
#include <vector>

// Without ASCII white space (blank, tab, CR, LF, VT, FF) at either end.
std::string trimAscii(const std::string& text);

// Words separated by single blanks; empty words (several blanks in a row)
// are dropped. A tab does not separate words.
std::vector<std::string> splitWords(const std::string& line);

// The line with its credential words replaced by "****": the password of
// ssh, the community and the passphrases of snmpcred, the value of setconf
// for a secret key.
std::string maskedCommandLine(const std::string& line);

// True for a configuration key whose value is a secret (shown masked).
bool isSecretSetting(const std::string& key);

// The value as showconf prints it: "****" for a secret setting.
std::string shownSettingValue(const std::string& key, const std::string& value);

// A whole number as std::stoi reads it (leading blanks and a sign, digits,
// anything after); false for no digits or a value beyond int.
bool readWholeNumber(const std::string& text, int& out);

// The shell's own text for a running time stamp: UTC "%Y%m%dT%H%M%S".
std::string utcStamp();
