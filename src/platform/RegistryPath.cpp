#include "platform/RegistryPath.h"

#include "platform/RegistryException.h"
#include "platform/RegistryValue.h"

#include <cerrno>

namespace {

// A folder name of up to 255 bytes is what Linux file systems take.
constexpr std::size_t kMaxFolderName = 255;

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool registryNameEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

std::string encodeRegistryComponent(const std::string& component) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(component.size());
    for (std::size_t i = 0; i < component.size(); ++i) {
        const auto byte = static_cast<unsigned char>(component[i]);
        const bool unsafe = byte < 0x20 || byte == 0x7f || byte == '/' || byte == '%' ||
                            byte == '\\' || (i == 0 && byte == '.');
        if (unsafe) {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0f];
        } else {
            out += lowerAscii(static_cast<char>(byte));
        }
    }
    return out;
}

std::string decodeRegistryComponent(const std::string& folderName) {
    std::string out;
    out.reserve(folderName.size());
    for (std::size_t i = 0; i < folderName.size(); ++i) {
        if (folderName[i] == '%' && i + 2 < folderName.size() &&
            hexValue(folderName[i + 1]) >= 0 && hexValue(folderName[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(folderName[i + 1]) * 16 + hexValue(folderName[i + 2]));
            i += 2;
        } else {
            out += folderName[i];
        }
    }
    return out;
}

std::vector<std::string> splitRegistryPath(const std::string& keyPath) {
    if (keyPath.empty()) {
        throw RegistryException("Empty registry key path", EINVAL);
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = keyPath.find('\\', start);
        const std::string part = keyPath.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty()) {
            throw RegistryException("Invalid registry key path " + keyPath, EINVAL);
        }
        if (encodeRegistryComponent(part).size() > kMaxFolderName) {
            throw RegistryException("Registry key name too long in " + keyPath, ENAMETOOLONG);
        }
        parts.push_back(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

std::string registryRelativeFolder(const std::string& keyPath) {
    std::string folder;
    for (const auto& part : splitRegistryPath(keyPath)) {
        if (!folder.empty()) folder += '/';
        folder += encodeRegistryComponent(part);
    }
    return folder;
}

std::string registryChildPath(const std::string& keyPath, const std::string& child) {
    return keyPath + "\\" + child;
}

int errorCodeOf(const std::exception& e) {
    if (const auto* system = dynamic_cast<const SystemError*>(&e)) return system->code();
    return EIO;
}
