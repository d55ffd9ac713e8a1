/*
 * Sets up Qt's file dialog so that icons and type names come from file names, without opening the
 * files. The dialog asks the shared provider for each entry, and the provider looks up the MIME
 * type by extension.
 */
#include "FileDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QMimeDatabase>

namespace platform {

namespace {

// Called from the dialog's file information thread as well: QMimeDatabase may be used from any
// thread.
class NameOnlyIconProvider final : public QFileIconProvider {
public:
    using QFileIconProvider::icon;

    QIcon icon(const QFileInfo &info) const override
    {
        // Folders and other entries that are not regular files have no type to tell by extension,
        // so Qt's own answer is used.
        if (!info.isFile())
            return QFileIconProvider::icon(info);
        const QMimeType type = byName(info);
        QIcon themed = QIcon::fromTheme(type.iconName());
        // An icon theme may lack the exact type; the generic icon comes next, then Qt's plain file
        // icon.
        if (themed.isNull())
            themed = QIcon::fromTheme(type.genericIconName());
        return themed.isNull() ? QFileIconProvider::icon(File) : themed;
    }

    QString type(const QFileInfo &info) const override
    {
        if (!info.isFile())
            return QFileIconProvider::type(info);
        const QMimeType type = byName(info);
        return type.comment().isEmpty() ? type.name() : type.comment();
    }

private:
    static QMimeType byName(const QFileInfo &info)
    {
        return QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchExtension);
    }
};

} // namespace

void typeFilesByName(QFileDialog &dialog)
{
    // Never freed: a dialog may outlive any owner but the program.
    static auto *const provider = new NameOnlyIconProvider;
    // The dialog does not take ownership, so one provider can serve them all.
    dialog.setIconProvider(provider);
}

void prepareOpenDialog(QFileDialog &dialog, const QString &filter)
{
    // A native dialog would not use the icon provider set next.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    typeFilesByName(dialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(filter);
    dialog.setDirectory(QDir::currentPath());
}

} // namespace platform
