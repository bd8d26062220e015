#pragma once
// The one byte budget of the FTP server's uploads
// ("FtpService.max-upload-memory"): what uploads in flight have received and
// what finished files hold while they wait for the cloud. An upload takes its
// bytes as they arrive, a little ahead of them; its report keeps them until
// the last holder of the report lets it go (it was sent, or its session
// ended). Process-wide: a core torn down and started again still counts the
// files the old one handed on.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

class FtpUploadBudget {
public:
    static constexpr int32_t kDefaultLimit = 256 << 20;

    // Bytes of the budget held by one upload; they return with the hold.
    class Hold {
    public:
        explicit Hold(std::shared_ptr<FtpUploadBudget> budget) : m_budget(std::move(budget)) {}
        ~Hold() { shrinkTo(0); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        // Holds `bytes` in all; false (nothing changed) when the budget of
        // `limit` bytes has no room for them.
        bool growTo(size_t bytes, size_t limit);
        void shrinkTo(size_t bytes);
        size_t bytes() const { return m_bytes; }

    private:
        std::shared_ptr<FtpUploadBudget> m_budget;
        size_t m_bytes = 0;
    };

    static const std::shared_ptr<FtpUploadBudget>& global();
    // The configured limit in bytes (0: none).
    static size_t limit();

    size_t used();
    // The most ever held at once since the last resetPeak.
    size_t peak();
    void resetPeak();

private:
    std::mutex m_lock;
    size_t m_used = 0;
    size_t m_peak = 0;
};
