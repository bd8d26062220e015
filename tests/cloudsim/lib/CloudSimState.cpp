#include "cloudsim/lib/CloudSimState.h"

namespace cloudsim {

std::size_t CloudSimState::addRecord(ConnectionRecord record) {
    std::size_t index;
    {
        std::lock_guard<std::mutex> lock(mutex);
        index = records.size();
        record.index = index;
        records.push_back(std::move(record));
    }
    changed.notify_all();
    return index;
}

UpgradeFault CloudSimState::takeFault(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!script.queuedFaults.empty()) {
        UpgradeFault fault = script.queuedFaults.front();
        script.queuedFaults.pop_front();
        return fault;
    }
    auto found = script.pathFaults.find(path);
    return found != script.pathFaults.end() ? found->second : script.fault;
}

SimScript CloudSimState::scriptCopy() {
    std::lock_guard<std::mutex> lock(mutex);
    return script;
}

void CloudSimState::announce(std::size_t index) {
    std::function<void(const ConnectionRecord&)> observer;
    ConnectionRecord record;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!requestObserver) {
            return;
        }
        observer = requestObserver;
        record = records[index];
    }
    observer(record);
}

void CloudSimState::tell(const ChannelEvent& event) {
    std::function<void(const ChannelEvent&)> observer;
    ChannelEvent told = event;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!channelObserver) {
            return;
        }
        observer = channelObserver;
        if (told.connection < records.size()) told.path = records[told.connection].path;
    }
    observer(told);
}

bool CloudSimState::rememberNonce(const std::string& nonce) {
    std::lock_guard<std::mutex> lock(mutex);
    return seenNonces.insert(nonce).second;
}

} // namespace cloudsim
