#pragma once
// Why a system call failed, in words: the C library's own English description
// of the errno code, plain ASCII whatever the process locale. strerror()
// follows LC_MESSAGES and may answer in a character set that is not UTF-8,
// which a terminal line would show as escaped bytes.
#include <cerrno>
#include <cstring>
#include <string>

namespace common {

inline std::string errnoReason(int code)
{
#if defined(__GLIBC__)
    if (const char* description = ::strerrordesc_np(code)) return description;
#else
    // Another C runtime words its codes otherwise ("Resource device" for
    // EBUSY): the codes the file seam sets, in glibc's words, so that both
    // builds tell a failure alike.
    switch (code) {
    case EPERM: return "Operation not permitted";
    case ENOENT: return "No such file or directory";
    case EIO: return "Input/output error";
    case EBADF: return "Bad file descriptor";
    case ENOMEM: return "Cannot allocate memory";
    case EACCES: return "Permission denied";
    case EBUSY: return "Device or resource busy";
    case EEXIST: return "File exists";
    case EXDEV: return "Invalid cross-device link";
    case ENOTDIR: return "Not a directory";
    case EISDIR: return "Is a directory";
    case EINVAL: return "Invalid argument";
    case EMFILE: return "Too many open files";
    case EFBIG: return "File too large";
    case ENOSPC: return "No space left on device";
    case EROFS: return "Read-only file system";
    case ENAMETOOLONG: return "File name too long";
    case ENOTEMPTY: return "Directory not empty";
    case EILSEQ: return "Invalid or incomplete multibyte or wide character";
    default: break;
    }
#endif
    return "error " + std::to_string(code);
}

} // namespace common
