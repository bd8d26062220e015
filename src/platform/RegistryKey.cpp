#include "platform/RegistryKey.h"

#include "platform/RegistryException.h"

#include <cerrno>
#include <cstdlib>

namespace {

[[noreturn]] void notFound(const std::string& path, const std::string& name) {
    throw RegistryException("Key not found: " + path + "\\" + name, ENOENT);
}

}  // namespace

std::string expandEnvironmentStrings(const std::string& text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find('%', pos);
        if (open == std::string::npos) break;
        const std::size_t close = text.find('%', open + 1);
        if (close == std::string::npos) break;
        out.append(text, pos, open - pos);
        const std::string name = text.substr(open + 1, close - open - 1);
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value != nullptr) {
            out += value;
            pos = close + 1;
        } else {
            // The closing '%' may open the next reference.
            out.append(text, open, close - open);
            pos = close;
        }
    }
    out.append(text, pos, std::string::npos);
    return out;
}

RegistryKey::RegistryKey(std::string keyPath, bool readOnly, std::shared_ptr<RegistryStore> store)
    : m_path(std::move(keyPath)), m_readOnly(readOnly), m_store(std::move(store)) {}

bool RegistryKey::exists() {
    return m_store->keyExists(m_path);
}

void RegistryKey::openForRead() {
    if (m_store->keyExists(m_path)) return;
    if (m_readOnly) throw RegistryException("Cannot open registry key " + m_path, ENOENT);
    m_store->createKey(m_path);
}

RegistryValue RegistryKey::need(const std::string& name) {
    openForRead();
    auto value = m_store->value(m_path, name);
    if (!value) notFound(m_path, name);
    return std::move(*value);
}

void RegistryKey::write(const RegistryValue& value) {
    if (m_readOnly) throw RegistryException("Registry key " + m_path + " is read-only", EACCES);
    m_store->setValue(m_path, value);
}

void RegistryKey::setString(const std::string& name, const std::string& value) {
    write(RegistryValue::text(name, value));
}

std::string RegistryKey::getString(const std::string& name) {
    const RegistryValue value = need(name);
    if (value.type != RegistryType::Sz && value.type != RegistryType::ExpandSz) {
        throw RegistryException("Key " + m_path + "\\" + name + " is not a string", EINVAL);
    }
    return value.data;
}

void RegistryKey::setStringExpand(const std::string& name, const std::string& value) {
    write(RegistryValue::expandText(name, value));
}

std::string RegistryKey::getStringExpand(const std::string& name) {
    return expandEnvironmentStrings(getString(name));
}

void RegistryKey::setInt(const std::string& name, int32_t value) {
    write(RegistryValue::number(name, static_cast<uint32_t>(value)));
}

int32_t RegistryKey::getInt(const std::string& name) {
    const RegistryValue value = need(name);
    if (value.type != RegistryType::Dword) {
        throw RegistryException("Key " + m_path + "\\" + name + " is not a number", EINVAL);
    }
    return static_cast<int32_t>(value.dword);
}

void RegistryKey::setBinary(const std::string& name, const std::string& bytes) {
    write(RegistryValue::bytes(name, bytes));
}

std::string RegistryKey::getBinary(const std::string& name) {
    const RegistryValue value = need(name);
    if (value.type != RegistryType::Binary) {
        throw RegistryException("Key " + m_path + "\\" + name + " is not binary", EINVAL);
    }
    return value.data;
}

bool RegistryKey::exists(const std::string& name) {
    return m_store->value(m_path, name).has_value();
}

RegistryType RegistryKey::type(const std::string& name) {
    return need(name).type;
}

void RegistryKey::deleteValue(const std::string& name) {
    if (m_readOnly) throw RegistryException("Registry key " + m_path + " is read-only", EACCES);
    openForRead();
    if (!m_store->deleteValue(m_path, name)) notFound(m_path, name);
}

void RegistryKey::deleteKey() {
    if (m_readOnly) throw RegistryException("Registry key " + m_path + " is read-only", EACCES);
    m_store->deleteKey(m_path);
}

std::vector<std::string> RegistryKey::values() {
    std::vector<std::string> names;
    for (const auto& value : typedValues()) names.push_back(value.name);
    return names;
}

std::vector<RegistryValue> RegistryKey::typedValues() {
    openForRead();
    return m_store->values(m_path);
}

std::vector<std::string> RegistryKey::subKeys() {
    openForRead();
    return m_store->subKeys(m_path);
}

void RegistryKey::copyTree(const std::string& target) {
    openForRead();
    copyRegistryTree(*m_store, m_path, target);
}
