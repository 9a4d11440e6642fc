// The QSaveFile behind every SaveFile, shared by the units of a save: its
// opening (save_file_open.cpp), its commit (save_file_commit.cpp) and the
// public SaveFile (save_file.cpp).
#pragma once

#include "tools.h"
#include "tools_p.h"

#include <QtCore/QByteArray>
#include <QtCore/QSaveFile>
#include <QtCore/QString>

#include <cerrno>
#include <functional>
#include <optional>

#include <sys/stat.h>

namespace BindleManager {

// The reason a write or flush failed: the system's where the call that
// stopped it left one, else Qt's. A write that falls short part way sets no
// error text of Qt's, and a flush then reports it as "Unknown error".
Q_DECL_HIDDEN QString failureText(const QFileDevice& file, int systemError);

// Throws the FileSaveError of a save whose temporary file could not be made.
[[noreturn]] Q_DECL_HIDDEN void throwOpenFailure(const QString& filePath, const QString& reason);

// Every name the library gives a save's temporary file in the target's
// directory: a form no person picks, so that a repair may remove exactly
// these and never a person's "scripts.js.backup".
Q_DECL_HIDDEN QByteArray temporaryName();

// A QSaveFile for one entry of a directory held open, named by the caller's
// path, that never follows a name into another directory and remembers the
// first write that fell short or failed. QFileDevice clears its error at the
// start of every write, a short count from the file engine sets none, and
// commit() ignores a failed flush, so without this a full disk commits a
// truncated file.
//
// QSaveFile resolves its target by name when it opens, following links. It
// opens by a path through "/proc/self/fd/<slot>", the slot a descriptor of
// the target's directory, so that its own commit through get() replaces the
// entry in that very directory. Where others may write the directory, it
// opens in a private directory beside it first, where no name of another
// user can be, and the slot is pointed at the target's directory after.
//
// QSaveFile's named file (where the file system has no unnamed ones) takes
// the library's temporary name as soon as it is open. A commit through get()
// is QSaveFile's own, which renames the file by the name it gave it: right
// before, as that commit closes the file, it gets that name back.
class Q_DECL_HIDDEN CheckedSaveFile final : public QSaveFile
{
public:
    explicit CheckedSaveFile(const QString& filePath)
        : m_filePath(filePath)
    {
        connect(this, &QIODevice::aboutToClose, this, [this] {
            if (!m_closingOwn)
                restoreQtName();
        });
    }
    ~CheckedSaveFile() override { discard(); }

    // The path as the caller passed it, for every message.
    QString fileName() const override { return m_filePath; }

    // Throws the open failure.
    void openAt(DirectoryEntry entry);
    // Commits unless a write failed or the target is not what expected says
    // (with one, and then where unchanged() agrees too). Empty on success,
    // else the reason; changed tells a target found changed.
    QString commit(const std::optional<std::optional<FileIdentity>>& expected, const std::function<bool()>& unchanged,
        bool& changed);
    // Closes without committing; the temporary file goes.
    void discard();

protected:
    qint64 writeData(const char* data, qint64 len) override
    {
        errno = 0;
        const qint64 written = QSaveFile::writeData(data, len);
        if (written != len && m_writeFailure.isEmpty())
            m_writeFailure = failureText(*this, errno);
        return written;
    }

private:
    void inspectTarget();
    void openThroughSlot();
    void keepReplacedPermissions();
    void takeTemporaryName(const FileDescriptor& openedIn, bool inTargetDirectory);
    void restoreQtName();
    void closeOwn();
    void openInPlace();
    void openPrivately();
    QString readyToCommit();
    bool isExpected(const std::optional<FileIdentity>& expected) const;
    int descriptorShortage() const;
    QString replaceBy(const char* from, const std::optional<FileIdentity>& read, bool& changed, bool& kept);
    QString publish(bool replace, const std::optional<FileIdentity>& read, bool& changed);
    QString syncDirectory() const;

    const QString m_filePath;
    DirectoryEntry m_entry;
    FileDescriptor m_slot;
    // The file replaced, and its status; none for a new file.
    FileDescriptor m_replaced;
    std::optional<struct stat> m_replacedStatus;
    mode_t m_keptMode = 0;
    // The QSaveFile's named file in the target's directory, by the library's
    // name and by QSaveFile's; empty for an unnamed one.
    QByteArray m_tempName;
    QByteArray m_qtTempName;
    bool m_closingOwn = false;
    QString m_writeFailure;
};

inline CheckedSaveFile& checked(QSaveFile& file)
{
    return static_cast<CheckedSaveFile&>(file);
}

} // namespace BindleManager
