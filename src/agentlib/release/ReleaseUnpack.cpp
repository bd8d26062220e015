#include "agentlib/release/ReleaseUnpack.h"

#include <fcntl.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <istream>
#include <memory>
#include <stdexcept>
#include <streambuf>

#include <Poco/Exception.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipLocalFileHeader.h>
#include <Poco/Zip/ZipFileInfo.h>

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

// The archive read in place: Poco's parser seeks through it without a copy
// of the release being made for it.
class ArchiveBuf : public std::streambuf {
public:
    explicit ArchiveBuf(const std::string& data) {
        char* begin = const_cast<char*>(data.data());
        setg(begin, begin, begin + data.size());
    }

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir way, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
        off_type base = 0;
        if (way == std::ios_base::cur) base = gptr() - eback();
        if (way == std::ios_base::end) base = egptr() - eback();
        return seekpos(pos_type(base + off), which);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        const off_type at = off_type(pos);
        if (!(which & std::ios_base::in) || at < 0 || at > egptr() - eback()) return pos_type(off_type(-1));
        setg(eback(), eback() + at, egptr());
        return pos;
    }
};

// Large enough that a write or an inflate call is rare per megabyte, small
// enough to stay in the cache between inflating and writing it out.
constexpr std::size_t kOutputBlock = 1 << 20;

void writeOut(int fd, const char* data, std::size_t size, const std::string& name) {
    if (!writeAll(fd, std::string_view(data, size))) {
        throw std::runtime_error("could not write " + name + ": " + systemErrorText(errno));
    }
}

// One entry's bytes, straight from the archive into the file: stored
// entries without any copy of ours, deflated ones through one block. The
// checksum is taken over what is written, as it is written; the bytes are
// counted against the cap as they come, whatever the directory declared.
void writeEntry(const std::string& archive, uint64_t start, const Poco::Zip::ZipFileInfo& info, int fd,
                uint64_t& written, uint64_t maxBytes) {
    const std::string& name = info.getFileName();
    const uint64_t size = info.getCompressedSize();
    if (start > archive.size() || size > archive.size() - start) refuse("entry " + name + " runs past the archive");
    const char* data = archive.data() + start;
    uLong crc = crc32_z(0L, Z_NULL, 0);
    const auto count = [&](uint64_t bytes) {
        written += bytes;
        if (written > maxBytes) refuse("release unpacks to more than " + std::to_string(maxBytes) + " bytes");
    };
    uint64_t produced = 0;
    switch (info.getCompressionMethod()) {
        case Poco::Zip::ZipCommon::CM_STORE:
            for (uint64_t at = 0; at < size;) {
                const auto piece = static_cast<std::size_t>(std::min<uint64_t>(kOutputBlock, size - at));
                count(piece);
                crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data + at), piece);
                writeOut(fd, data + at, piece, name);
                at += piece;
            }
            produced = size;
            break;
        case Poco::Zip::ZipCommon::CM_DEFLATE: {
            z_stream stream{};
            if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw std::runtime_error("cannot start inflating " + name);
            std::unique_ptr<z_stream, int (*)(z_stream*)> end(&stream, inflateEnd);
            std::vector<char> block(kOutputBlock);
            uint64_t consumed = 0;
            int result = Z_OK;
            while (result != Z_STREAM_END) {
                if (stream.avail_in == 0) {
                    const auto piece = static_cast<uInt>(std::min<uint64_t>(kOutputBlock, size - consumed));
                    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data + consumed));
                    stream.avail_in = piece;
                    consumed += piece;
                }
                stream.next_out = reinterpret_cast<Bytef*>(block.data());
                stream.avail_out = static_cast<uInt>(block.size());
                result = inflate(&stream, Z_NO_FLUSH);
                if (result != Z_OK && result != Z_STREAM_END && !(result == Z_BUF_ERROR && stream.avail_in == 0)) {
                    refuse("damaged data in " + name);
                }
                const std::size_t got = block.size() - stream.avail_out;
                if (got > 0) {
                    count(got);
                    produced += got;
                    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(block.data()), got);
                    writeOut(fd, block.data(), got, name);
                } else if (stream.avail_in == 0 && consumed == size && result != Z_STREAM_END) {
                    refuse("data of " + name + " ends early");
                }
            }
            break;
        }
        default:
            refuse("entry " + name + " uses compression method " + std::to_string(info.getCompressionMethod()));
    }
    if (produced != info.getUncompressedSize()) refuse("size mismatch in " + name);
    if (crc != info.getCRC()) refuse("checksum mismatch in " + name);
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
        ArchiveBuf buffer(archive);
        std::istream in(&buffer);
        const Poco::Zip::ZipArchive parsed(in);
        const Poco::Zip::ZipArchive::FileInfos directory(parsed.fileInfoBegin(), parsed.fileInfoEnd());
        uint64_t declared = 0;
        for (auto info = parsed.fileInfoBegin(); info != parsed.fileInfoEnd(); ++info) {
            if (!isSafeEntryName(info->first)) refuse("entry name " + info->first);
            if (info->second.isEncrypted()) refuse("encrypted entry " + info->first);
            if (parsed.findHeader(info->first) == parsed.headerEnd()) refuse("no local header for " + info->first);
            declared += info->second.getUncompressedSize();
            if (declared > maxBytes) refuse("release unpacks to more than " + std::to_string(maxBytes) + " bytes");
        }
        for (auto entry = parsed.headerBegin(); entry != parsed.headerEnd(); ++entry) {
            const Poco::Zip::ZipLocalFileHeader& header = entry->second;
            if (!isSafeEntryName(header.getFileName())) refuse("entry name " + header.getFileName());
            if (header.isEncrypted()) refuse("encrypted entry " + header.getFileName());
        }
        uint64_t written = 0;
        for (auto entry = parsed.headerBegin(); entry != parsed.headerEnd(); ++entry) {
            const Poco::Zip::ZipLocalFileHeader& header = entry->second;
            // Sizes, checksum and method from the central directory, which
            // holds them even where the local header defers them to after
            // the data; the local header only says where the data starts.
            const auto info = directory.find(entry->first);
            if (info == directory.end()) refuse("no directory entry for " + header.getFileName());
            if (info->second.getOffset() != static_cast<uint64_t>(header.getStartPos()) ||
                info->second.getCompressionMethod() != header.getCompressionMethod()) {
                refuse("directory and local header disagree on " + header.getFileName());
            }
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
                writeEntry(archive, static_cast<uint64_t>(header.getDataStartPos()), info->second, fd, written,
                           maxBytes);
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
