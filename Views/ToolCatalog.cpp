/*
 * Answers QML's questions about tools by looking up the raw text as a ToolID; a text that matches
 * none yields an empty result instead of an error.
 */
#include "ToolCatalog.hpp"

#include "ClaudeCodeSource.hpp"
#include "CodexSource.hpp"
#include "Usage.hpp"

namespace kelvara {

namespace {

QString text(std::string_view view) {
    // A string_view need not end in a null character, so its length is passed along.
    return QString::fromUtf8(view.data(), static_cast<qsizetype>(view.size()));
}

}  // namespace

QStringList ToolCatalog::allCases() const {
    QStringList raw;
    for (ToolID tool : ToolID::allCases())
        raw.append(text(tool.rawValue()));
    return raw;
}

QString ToolCatalog::displayName(const QString& rawValue) const {
    auto tool = ToolID::fromRawValue(rawValue.toStdString());
    return tool ? text(tool->displayName()) : QString();
}

QStringList ToolCatalog::folders(const QString& rawValue) const {
    // The tilde is an ordinary path here, not expanded, because the results are meant for display
    // and not for opening files.
    const std::filesystem::path home("~");
    std::vector<std::filesystem::path> roots;
    if (auto tool = ToolID::fromRawValue(rawValue.toStdString())) {
        if (*tool == ToolID::claudeCode)
            roots = ClaudeCodeSource::defaultRoots(home);
        else if (*tool == ToolID::codex)
            roots = CodexSource::defaultRoots(home);
    }
    QStringList paths;
    for (const auto& root : roots)
        paths.append(QString::fromStdString(root.generic_string()));
    return paths;
}

}  // namespace kelvara
