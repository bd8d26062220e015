#include "agentlib/ftp/FtpUploadBudget.h"

#include <algorithm>

#include "agentlib/core/Config.h"

bool FtpUploadBudget::Hold::growTo(size_t bytes, size_t limit) {
    if (bytes <= m_bytes) return true;
    std::lock_guard<std::mutex> guard(m_budget->m_lock);
    const size_t more = bytes - m_bytes;
    if (limit > 0 && m_budget->m_used + more > limit) return false;
    m_budget->m_used += more;
    m_budget->m_peak = std::max(m_budget->m_peak, m_budget->m_used);
    m_bytes = bytes;
    return true;
}

void FtpUploadBudget::Hold::shrinkTo(size_t bytes) {
    if (bytes >= m_bytes) return;
    std::lock_guard<std::mutex> guard(m_budget->m_lock);
    m_budget->m_used -= m_bytes - bytes;
    m_bytes = bytes;
}

const std::shared_ptr<FtpUploadBudget>& FtpUploadBudget::global() {
    static const auto* budget = new std::shared_ptr<FtpUploadBudget>(std::make_shared<FtpUploadBudget>());
    return *budget;
}

size_t FtpUploadBudget::limit() {
    return static_cast<size_t>(std::max(0, getConfigIntOr("FtpService.max-upload-memory", kDefaultLimit)));
}

size_t FtpUploadBudget::used() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_used;
}

size_t FtpUploadBudget::peak() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_peak;
}

void FtpUploadBudget::resetPeak() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_peak = m_used;
}
