#include "agentlib/schemas/Redaction.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {

// Field names whose value is a secret, matched exactly.
constexpr std::array<std::string_view, 9> kSecretFieldNames = {
    "secret",           // DomainInfo, MspChildInfo: tenant secrets
    "password",         // SSH credentials
    "passphrase",       // SSH key passphrase
    "private_key",      // SSH private key
    "community",        // SNMP community (when a plain string)
    "community_string", // SNMP v1/v2c community
    "auth_key",
    "priv_key",
    "token",            // flow and syslog cluster credentials
};

// Name endings that mark a secret: auth_passphrase, privacy_passphrase,
// new_token, access_token, refresh_token, admin_password, ...
constexpr std::array<std::string_view, 4> kSecretFieldSuffixes = {
    "_passphrase",
    "_password",
    "_token",
    "_secret",
};

// Header names whose value is a credential (lower case).
constexpr std::array<std::string_view, 4> kSecretHeaderNames = {
    "authorization",
    "proxy-authorization",
    "cookie",
    "set-cookie",
};

// Bodies of proxied HTTP requests and responses, and uploaded files:
// printed as their length.
constexpr std::array<std::string_view, 5> kBodyFieldNames = {
    "FtpUploaded.content",  // device configuration backups hold secrets
    "HttpEntity.data",
    "HttpMessageChunk.data",
    "agent.v2.HttpRequest.body",
    "agent.v2.HttpResponse.body",
};

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

bool isRedactedFieldName(std::string_view fieldName) {
    for (auto name : kSecretFieldNames) {
        if (fieldName == name) {
            return true;
        }
    }
    for (auto suffix : kSecretFieldSuffixes) {
        if (endsWith(fieldName, suffix)) {
            return true;
        }
    }
    return false;
}

bool isRedactedHeaderName(std::string_view headerName) {
    for (auto name : kSecretHeaderNames) {
        if (equalsIgnoreCase(headerName, name)) {
            return true;
        }
    }
    return false;
}

bool isBodyField(std::string_view fullName) {
    for (auto name : kBodyFieldNames) {
        if (fullName == name) {
            return true;
        }
    }
    return false;
}
