/*
 * Classifies a received file by what opening it would start, testing its leading bytes before its
 * name. A match on the bytes settles the answer, so a program named "notes.txt" still counts as a
 * program. Otherwise the name is cut down to its last extension and looked up in fixed sets.
 */
#include "service/transfers/received_file_check.h"

#include <QSet>

namespace wendloper {

namespace {

// Expects the extension in lower case and without its dot, since the sets match exactly. Anything
// unlisted, the empty extension included, counts as a document.
ReceivedFileKind kindOfExtension(const QString &extension)
{
    static const QSet<QString> executables = {
        QStringLiteral("exe"), QStringLiteral("com"), QStringLiteral("scr"), QStringLiteral("pif"),
        QStringLiteral("cpl"), QStringLiteral("dll"), QStringLiteral("sys"), QStringLiteral("msc"),
        QStringLiteral("jar"), QStringLiteral("gadget"), QStringLiteral("appimage")};
    static const QSet<QString> scripts = {
        QStringLiteral("bat"), QStringLiteral("cmd"), QStringLiteral("ps1"), QStringLiteral("psm1"),
        QStringLiteral("psd1"), QStringLiteral("vbs"), QStringLiteral("vbe"), QStringLiteral("js"),
        QStringLiteral("jse"), QStringLiteral("wsf"), QStringLiteral("wsh"), QStringLiteral("hta"),
        QStringLiteral("reg"), QStringLiteral("sh"), QStringLiteral("py"), QStringLiteral("pyw")};
    static const QSet<QString> shortcuts = {QStringLiteral("lnk"), QStringLiteral("url"), QStringLiteral("scf"),
                                            QStringLiteral("desktop"), QStringLiteral("website")};
    static const QSet<QString> installers = {
        QStringLiteral("msi"),  QStringLiteral("msp"),        QStringLiteral("mst"),
        QStringLiteral("msix"), QStringLiteral("msixbundle"), QStringLiteral("appx"),
        QStringLiteral("appxbundle"), QStringLiteral("application"), QStringLiteral("appref-ms")};
    if (executables.contains(extension)) {
        return ReceivedFileKind::executable;
    }
    if (scripts.contains(extension)) {
        return ReceivedFileKind::script;
    }
    if (shortcuts.contains(extension)) {
        return ReceivedFileKind::shortcut;
    }
    if (installers.contains(extension)) {
        return ReceivedFileKind::installer;
    }
    return ReceivedFileKind::document;
}

} // namespace

ReceivedFileKind receivedFileOpenCheck(const QString &name, QByteArrayView head)
{
    // A head shorter than the signature does not match, so an empty one leaves the decision to the
    // name. The second literal is split because the E would otherwise be read as another digit of
    // the hex escape.
    if (head.startsWith("MZ") || head.startsWith("\x7F" "ELF")) {
        return ReceivedFileKind::executable;
    }
    if (head.startsWith("#!")) {
        return ReceivedFileKind::script;
    }
    QString base = name;
    base.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // With no slash lastIndexOf gives -1, and mid(0) keeps the whole name.
    base = base.mid(base.lastIndexOf(QLatin1Char('/')) + 1);
    // The shell ignores trailing dots and spaces: "run.exe. " opens as "run.exe".
    while (base.endsWith(QLatin1Char('.')) || base.endsWith(QLatin1Char(' '))) {
        base.chop(1);
    }
    // Searched after the trimming, or "run.exe. " would yield a blank extension. Only the last one
    // counts: "photo.jpg.exe" gives "exe".
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) {
        return ReceivedFileKind::document;
    }
    return kindOfExtension(base.mid(dot + 1).toLower());
}

} // namespace wendloper
