/*
 * Answers questions about a tool from its raw value: toolOf() turns the text into a ToolID, whose
 * description or log roots supply the answer. For an unknown raw value it holds nothing, and the
 * methods fall back to an empty text, an empty list or false. Log roots are looked up afresh on
 * each call.
 */
#include "ToolCatalog.hpp"

#include "LogRoots.hpp"

namespace kelvara {

namespace {

QString text(std::string_view view) {
    return QString::fromUtf8(view.data(), static_cast<qsizetype>(view.size()));
}

std::optional<ToolID> toolOf(const QString& rawValue) {
    return ToolID::fromRawValue(rawValue.toStdString());
}

// With "~" as the home, the paths come out ready to show, not to open.
LogRoots rootsOf(ToolID tool) {
    return logRoots(tool, "~");
}

}  // namespace

QStringList ToolCatalog::allCases() const {
    QStringList raw;
    for (ToolID tool : ToolID::allCases())
        raw.append(text(tool.rawValue()));
    return raw;
}

QString ToolCatalog::displayName(const QString& rawValue) const {
    auto tool = toolOf(rawValue);
    return tool ? text(tool->displayName()) : QString();
}

QString ToolCatalog::color(const QString& rawValue) const {
    auto tool = toolOf(rawValue);
    return tool ? QLatin1Char('#') + text(tool->meterColor()) : QString();
}

bool ToolCatalog::hasRateLimits(const QString& rawValue) const {
    auto tool = toolOf(rawValue);
    return tool && tool->description().hasRateLimits;
}

QStringList ToolCatalog::folders(const QString& rawValue) const {
    QStringList paths;
    if (auto tool = toolOf(rawValue)) {
        // Binding to the paths member keeps the whole temporary LogRoots alive through the loop; a
        // function returning a reference to it would not.
        for (const auto& root : rootsOf(*tool).paths)
            paths.append(QString::fromStdString(root.generic_string()));
    }
    return paths;
}

QString ToolCatalog::folder(const QString& rawValue) const {
    auto tool = toolOf(rawValue);
    if (!tool)
        return {};
    const LogRoots roots = rootsOf(*tool);
    return roots.folders.empty() ? QString()
                                 : QString::fromStdString(roots.folders.front().generic_string());
}

QString ToolCatalog::movedBy(const QString& rawValue) const {
    auto tool = toolOf(rawValue);
    return tool ? text(rootsOf(*tool).movedBy) : QString();
}

}  // namespace kelvara
