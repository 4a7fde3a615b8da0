#include "platform/Trash.h"

#include <cerrno>
#include <gio/gio.h>

namespace geminor::platform {

namespace {

int errnoOf(const GError* error)
{
    if (error->domain != G_IO_ERROR)
        return EIO;
    switch (error->code) {
    case G_IO_ERROR_NOT_FOUND:
        return ENOENT;
    case G_IO_ERROR_PERMISSION_DENIED:
        return EACCES;
    case G_IO_ERROR_NOT_SUPPORTED:
        return ENOTSUP;
    case G_IO_ERROR_NO_SPACE:
        return ENOSPC;
    case G_IO_ERROR_READ_ONLY:
        return EROFS;
    case G_IO_ERROR_BUSY:
        return EBUSY;
    default:
        return EIO;
    }
}

class SystemTrash final : public Trash {
public:
    FileResult moveToTrash(const std::string& path) override
    {
        GFile* file = g_file_new_for_path(path.c_str());
        GError* error = nullptr;
        const gboolean trashed = g_file_trash(file, nullptr, &error);
        g_object_unref(file);
        if (trashed)
            return FileResult{};
        FileResult result{errnoOf(error), error->message ? error->message : "Cannot move to the Trash"};
        g_error_free(error);
        return result;
    }
};

}  // namespace

Trash& Trash::system()
{
    static SystemTrash trash;
    return trash;
}

}  // namespace geminor::platform
