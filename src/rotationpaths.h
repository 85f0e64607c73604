#pragma once

#include "fixedpaths.h"

#include <QString>

// The folder whose files are rotated and the file that each rotation replaces: the platform's
// fixed paths unless the command line gives others.
struct TRotationPaths {
    QString supplyFolder = QString::fromUtf8(orv::kSupplyFolder);
    QString targetFile = QString::fromUtf8(orv::kTargetFolder) + QLatin1String(orv::kTargetName);
};
