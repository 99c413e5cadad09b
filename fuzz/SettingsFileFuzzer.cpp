// The settings file, as the app reads it at start: the bytes go into a real file that the
// store opens and reads, and then through the settings that are built on the store. The
// store holds exactly what parse() makes of the bytes, or nothing; what it holds survives
// being written out and read back; the settings always come out usable (known tools, a
// pinned tool, thresholds from 1 to 100 with the warning below the critical one) whatever
// the file's values and their types.
#include <sys/mman.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "AppSettings.hpp"
#include "DefaultsStore.hpp"

namespace {

using kelvara::JsonFileDefaultsStore;

// Reads from the parsed file, as the app's store does after a start; writes are dropped.
class ReadOnlyStore : public kelvara::DefaultsStore {
public:
    explicit ReadOnlyStore(const JsonFileDefaultsStore& file) : file_(file) {}
    QJsonValue object(const QString& key) const override { return file_.object(key); }
    void setObject(const QString&, const QJsonValue&) override {}

private:
    const JsonFileDefaultsStore& file_;
};

// A file in memory (a disk file makes the fuzzing forty times slower), opened by the store
// through its /proc/self/fd name as it would open any path.
struct SettingsFile {
    SettingsFile() : descriptor(memfd_create("defaults.json", MFD_CLOEXEC)) {
        if (descriptor < 0)
            std::abort();
        path = QStringLiteral("/proc/self/fd/%1").arg(descriptor);
    }
    void write(const QByteArray& bytes) const {
        if (ftruncate(descriptor, 0) != 0 ||
            pwrite(descriptor, bytes.constData(), std::size_t(bytes.size()), 0) != bytes.size())
            std::abort();
    }
    int descriptor;
    QString path;
};

bool usable(const kelvara::AppSettings& settings) {
    const double warning = settings.warningThreshold();
    const double critical = settings.criticalThreshold();
    const QString pinned = settings.pinnedToolName();
    return warning >= 1 && critical <= 100 && warning < critical &&
           (pinned == QStringLiteral("cc") || pinned == QStringLiteral("cx")) &&
           settings.shownToolNames().size() <= 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    static const SettingsFile file;
    file.write(bytes);
    const auto parsed = JsonFileDefaultsStore::parse(bytes);
    const JsonFileDefaultsStore store(file.path);
    for (const QString& key : parsed ? parsed->keys() : QStringList{}) {
        if (store.object(key) != parsed->value(key))
            std::abort();
    }
    if (!parsed && !store.object(kelvara::AppSettings::shownToolsKey).isUndefined())
        std::abort();
    if (parsed) {
        const auto written = QJsonDocument(*parsed).toJson(QJsonDocument::Indented);
        const auto reread = JsonFileDefaultsStore::parse(written);
        if (!reread || *reread != *parsed)
            std::abort();
    }

    ReadOnlyStore view(store);
    for (const auto& installed : std::vector<std::vector<kelvara::ToolID>>{
             {}, {kelvara::ToolID::codex}, {kelvara::ToolID::claudeCode, kelvara::ToolID::codex}}) {
        const kelvara::AppSettings settings(view, installed);
        if (!usable(settings))
            std::abort();
    }
    return 0;
}
