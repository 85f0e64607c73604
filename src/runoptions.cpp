#include "runoptions.h"

#include "paths.h"

TTargetFile::TTargetFile(const QString& path)
    : path_(path), utf8_(path.toStdString()), nameAt_(orv::fileNameStart(utf8_)) {}
