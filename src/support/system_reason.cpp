#include "support/system_reason.h"

#include <cerrno>
#include <cstring>

#include "support/gbk.h"

namespace kestrelo {

namespace {

const char* chineseWords(int errorNumber)
{
    switch (errorNumber) {
    case EACCES:
    case EPERM: return "没有权限";
    case EROFS: return "文件系统只读";
    case ENOTDIR: return "路径上有一个文件挡住了文件夹";
    case EISDIR: return "这是一个文件夹";
    case EEXIST: return "文件已存在";
    case ENOSPC:
    case EDQUOT: return "磁盘空间不足";
    case EFBIG: return "文件太大";
    case ENAMETOOLONG: return "路径太长";
    case ENOENT: return "路径不存在";
    case ELOOP: return "符号链接太多或不允许跟随";
    case EIO: return "读写出错";
    case EMFILE:
    case ENFILE: return "打开的文件太多";
    case EBUSY:
    case ETXTBSY: return "文件正被占用";
    default: return nullptr;
    }
}

}  // namespace

std::string systemReasonText(int errorNumber)
{
    char buffer[256];
    // The GNU form returns the message, which need not be in the buffer.
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    // The system's text may be localised (UTF-8) once a front end set the locale.
    const std::string systemText = utf8ToGbk(text ? text : "unknown error");
    const char* words = chineseWords(errorNumber);
    if (!words) {
        return systemText;
    }
    return std::string(words) + "（" + systemText + "）";
}

}  // namespace kestrelo
