#include "agentlib/release/ReleaseUnpack.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <Poco/Exception.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipLocalFileHeader.h>
#include <Poco/Zip/ZipStream.h>

#include "agentlib/core/FileOperations.h"
#include "agentlib/core/SystemError.h"

namespace fs = std::filesystem;

namespace ReleaseUnpack {

namespace {

constexpr uint32_t kEndOfDirectory = 0x06054b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr uint32_t kZip64EndOfDirectory = 0x06064b50;
constexpr uint32_t kDirectoryEntry = 0x02014b50;
constexpr std::size_t kEndOfDirectoryBytes = 22;
constexpr std::size_t kDirectoryEntryBytes = 46;
constexpr unsigned kHostUnix = 3;
constexpr uint32_t kModeTypeMask = 0170000;
constexpr uint32_t kModeSymlink = 0120000;
constexpr std::size_t kCopyBlock = 1 << 16;

[[noreturn]] void refuse(const std::string& reason) {
    throw std::runtime_error("decompression failure: " + reason);
}

// Little-endian fields read only where they fit.
class Bytes {
public:
    explicit Bytes(const std::string& data) : m_data(data) {}
    bool fits(uint64_t at, uint64_t length) const { return at <= m_data.size() && length <= m_data.size() - at; }
    uint64_t get(uint64_t at, unsigned width) const {
        if (!fits(at, width)) throw std::runtime_error("zip central directory does not fit the archive");
        uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i) {
            value |= static_cast<uint64_t>(static_cast<unsigned char>(m_data[at + i])) << (8 * i);
        }
        return value;
    }
    std::string text(uint64_t at, uint64_t length) const {
        if (!fits(at, length)) throw std::runtime_error("zip central directory does not fit the archive");
        return m_data.substr(at, length);
    }
    std::size_t size() const { return m_data.size(); }

private:
    const std::string& m_data;
};

// (offset, entries) of the central directory, from the end records.
std::pair<uint64_t, uint64_t> centralDirectory(const Bytes& bytes) {
    if (bytes.size() < kEndOfDirectoryBytes) throw std::runtime_error("not a zip archive");
    // The end record may be followed by a comment of up to 65535 bytes.
    const uint64_t last = bytes.size() - kEndOfDirectoryBytes;
    const uint64_t first = last > 65535 ? last - 65535 : 0;
    for (uint64_t at = last + 1; at-- > first;) {
        if (bytes.get(at, 4) != kEndOfDirectory) continue;
        uint64_t entries = bytes.get(at + 10, 2);
        uint64_t offset = bytes.get(at + 16, 4);
        if ((entries == 0xFFFF || offset == 0xFFFFFFFF) && at >= 20 && bytes.get(at - 20, 4) == kZip64Locator) {
            const uint64_t record = bytes.get(at - 20 + 8, 8);
            if (bytes.get(record, 4) != kZip64EndOfDirectory) throw std::runtime_error("damaged zip64 end record");
            entries = bytes.get(record + 32, 8);
            offset = bytes.get(record + 48, 8);
        }
        return {offset, entries};
    }
    throw std::runtime_error("not a zip archive (no end of central directory)");
}

void copyEntry(std::istream& in, int fd, const std::string& name, uint64_t& written, uint64_t maxBytes) {
    std::string block(kCopyBlock, '\0');
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        written += got;
        if (written > maxBytes) refuse("release unpacks to more than " + std::to_string(maxBytes) + " bytes");
        if (!writeAll(fd, std::string_view(block.data(), got))) {
            throw std::runtime_error("could not write " + name + ": " + systemErrorText(errno));
        }
    }
}

} // namespace

bool isSafeEntryName(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return false;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        if (name.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

std::vector<std::string> symlinkEntries(const std::string& archive) {
    const Bytes bytes(archive);
    auto [at, entries] = centralDirectory(bytes);
    std::vector<std::string> links;
    for (uint64_t i = 0; i < entries; ++i) {
        if (bytes.get(at, 4) != kDirectoryEntry) throw std::runtime_error("damaged zip central directory");
        const auto host = static_cast<unsigned>(bytes.get(at + 5, 1));
        const uint64_t nameLength = bytes.get(at + 28, 2);
        const uint64_t extraLength = bytes.get(at + 30, 2);
        const uint64_t commentLength = bytes.get(at + 32, 2);
        const auto mode = static_cast<uint32_t>(bytes.get(at + 38, 4) >> 16);
        const std::string name = bytes.text(at + kDirectoryEntryBytes, nameLength);
        if (host == kHostUnix && (mode & kModeTypeMask) == kModeSymlink) links.push_back(name);
        at += kDirectoryEntryBytes + nameLength + extraLength + commentLength;
    }
    return links;
}

void unpackZip(const std::string& archive, const std::string& folder, uint64_t maxBytes) {
    try {
        const std::vector<std::string> links = symlinkEntries(archive);
        if (!links.empty()) refuse("symbolic link entry " + links.front());
        std::istringstream in(archive);
        const Poco::Zip::ZipArchive parsed(in);
        uint64_t declared = 0;
        for (auto info = parsed.fileInfoBegin(); info != parsed.fileInfoEnd(); ++info) {
            if (!isSafeEntryName(info->first)) refuse("entry name " + info->first);
        }
        for (auto entry = parsed.headerBegin(); entry != parsed.headerEnd(); ++entry) {
            const Poco::Zip::ZipLocalFileHeader& header = entry->second;
            if (!isSafeEntryName(header.getFileName())) refuse("entry name " + header.getFileName());
            if (header.isEncrypted()) refuse("encrypted entry " + header.getFileName());
            declared += header.getUncompressedSize();
            if (declared > maxBytes) refuse("release unpacks to more than " + std::to_string(maxBytes) + " bytes");
        }
        std::istringstream data(archive);
        uint64_t written = 0;
        for (auto entry = parsed.headerBegin(); entry != parsed.headerEnd(); ++entry) {
            const Poco::Zip::ZipLocalFileHeader& header = entry->second;
            const fs::path path = fs::path(folder) / header.getFileName();
            if (header.isDirectory()) {
                fs::create_directories(path);
                continue;
            }
            fs::create_directories(path.parent_path());
            // Never through a link, never over a file an earlier entry wrote.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0) refuse("cannot create " + path.string() + ": " + systemErrorText(errno));
            try {
                data.clear();
                Poco::Zip::ZipInputStream entryStream(data, header, true);
                copyEntry(entryStream, fd, header.getFileName(), written, maxBytes);
                if (!entryStream.crcValid()) refuse("checksum mismatch in " + header.getFileName());
            } catch (...) {
                ::close(fd);
                throw;
            }
            if (::close(fd) != 0) refuse("cannot close " + path.string() + ": " + systemErrorText(errno));
        }
    } catch (const Poco::Exception& error) {
        refuse(error.displayText());
    } catch (const fs::filesystem_error& error) {
        refuse(error.what());
    } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        if (text.rfind("decompression failure: ", 0) == 0) throw;
        refuse(text);
    }
}

} // namespace ReleaseUnpack
