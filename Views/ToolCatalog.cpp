#include "ToolCatalog.hpp"

#include "Usage.hpp"

namespace kelvara {

namespace {

QString text(std::string_view view) {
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

}  // namespace kelvara
