#pragma once

#include "fixedpaths.h"

#include <QString>

#include <cstddef>
#include <string>
#include <string_view>

// The file that every rotation replaces, read where the run starts: the path as given, the same
// path in UTF-8 as orv::copyOver takes it, and where its name begins (after the folder's last
// delimiter), so that a rotation hands the path over as it is, without splitting, joining or
// converting it.
class TTargetFile {
public:
    explicit TTargetFile(const QString& path);

    const QString& path() const { return path_; }
    const std::string& utf8() const { return utf8_; }
    std::string_view name() const { return std::string_view(utf8_).substr(nameAt_); }

private:
    QString path_;
    std::string utf8_;
    std::size_t nameAt_;
};

// What a run is told: the platform's fixed paths unless the command line gives others. The
// control window takes it whole when it is made. What later options tell a run (such as where
// else a rotated picture goes) is added here as members of its own.
struct TRunOptions {
    QString supplyFolder = QString::fromUtf8(orv::kSupplyFolder);
    TTargetFile targetFile{QString::fromUtf8(orv::kTargetFolder) + QLatin1String(orv::kTargetName)};
};
