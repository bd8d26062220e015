#include "agentlib/core/StorageMap.h"

#include <exception>

#include "agentlib/core/StorageException.h"

StorageMap::StorageMap(const std::vector<std::shared_ptr<Storage>>& layers) {
    for (const auto& layer : layers) {
        buildMap(layer);
    }
}

void StorageMap::registerKeys(KeyMap& keys, Storage* layer) {
    layer->forEachKey([&keys, layer](const std::string& key) { keys[key] = layer; });
}

void StorageMap::buildMap(const std::shared_ptr<Storage>& layer) {
    m_layers.push_back(layer);
    registerKeys(m_keys, layer.get());
    noteChange();
}

Storage& StorageMap::answering(const std::string& key) const {
    auto it = m_keys.find(key);
    if (it == m_keys.end()) {
        throw StorageException("No storage found for " + key);
    }
    return *it->second;
}

std::shared_ptr<Storage> StorageMap::storageFor(const std::string& key) {
    Storage* layer = &answering(key);
    for (const auto& owned : m_layers) {
        if (owned.get() == layer) {
            return owned;
        }
    }
    throw StorageException("No storage found for " + key);
}

std::string StorageMap::getString(const std::string& key) {
    return answering(key).getString(key);
}

int32_t StorageMap::getInt(const std::string& key) {
    return answering(key).getInt(key);
}

void StorageMap::set(const std::string& key, const std::string& value) {
    answering(key).set(key, value);
}

bool StorageMap::tryGetString(const std::string& key, std::string& out) {
    auto it = m_keys.find(key);
    return it != m_keys.end() && it->second->tryGetString(key, out);
}

void StorageMap::forEachKey(const std::function<void(const std::string&)>& fn) {
    // The function may reload the configuration on this thread; a snapshot
    // keeps the iteration valid.
    std::vector<std::string> keys;
    keys.reserve(m_keys.size());
    for (const auto& entry : m_keys) {
        keys.push_back(entry.first);
    }
    for (const auto& key : keys) {
        fn(key);
    }
}

void StorageMap::load() {
    prepareLoad()();
}

std::function<void()> StorageMap::prepareLoad() {
    // A layer whose reading fails fails its own apply step, so the failure
    // is reported where load always reported it.
    std::vector<std::function<void()>> steps;
    steps.reserve(m_layers.size());
    for (const auto& layer : m_layers) {
        try {
            steps.push_back(layer->prepareLoad());
        } catch (...) {
            steps.push_back([failure = std::current_exception()] { std::rethrow_exception(failure); });
        }
    }
    return [this, steps = std::move(steps)] {
        // Rebuilt from scratch: a key removed from a layer must fall back to
        // a lower layer rather than stay routed to one that no longer holds
        // it. A layer whose reload fails still contributes what it holds, the
        // new map replaces the old one whole, and the first failure is passed
        // on after.
        KeyMap rebuilt;
        std::exception_ptr firstFailure;
        for (std::size_t i = 0; i < m_layers.size(); ++i) {
            try {
                if (i < steps.size()) steps[i]();
            } catch (...) {
                if (!firstFailure) {
                    firstFailure = std::current_exception();
                }
            }
            registerKeys(rebuilt, m_layers[i].get());
        }
        m_keys.swap(rebuilt);
        noteChange();
        if (firstFailure) {
            std::rethrow_exception(firstFailure);
        }
    };
}
