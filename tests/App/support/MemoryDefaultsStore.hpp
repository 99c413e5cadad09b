#pragma once

#include <QJsonObject>

#include "DefaultsStore.hpp"

namespace kelvara::test {

// Keeps the values in memory only, so a test can look at what was written.
class MemoryDefaultsStore : public DefaultsStore {
public:
    MemoryDefaultsStore() = default;
    explicit MemoryDefaultsStore(QJsonObject values) : values_(std::move(values)) {}

    QJsonValue object(const QString& key) const override { return values_.value(key); }
    void setObject(const QString& key, const QJsonValue& value) override {
        values_.insert(key, value);
        ++writeCount_;
    }

    const QJsonObject& values() const { return values_; }
    int writeCount() const { return writeCount_; }

private:
    QJsonObject values_;
    int writeCount_ = 0;
};

}  // namespace kelvara::test
