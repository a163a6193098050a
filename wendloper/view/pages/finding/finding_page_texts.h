/*
 * Declares, for each finding page, a record of texts that QML reads by property name, and the
 * functions that fill these records from a catalogue. The search and lost pages wrap theirs in a
 * copy record with further texts that C++ chooses among while it decides a view. The builders fill
 * the records by position, so a field that is added or moved here must be added or moved there
 * too.
 */
#pragma once

// The texts of the finding pages as plain records, built from the catalogue on every build of a
// page, so that a page and its view read each text from one record.

#include <QObject>
#include <QString>

#include <functional>

namespace wendloper {

class AppLocalizations;

// The texts of the access page. QML sees a field only through the property of the same name, so
// the two lists change together.
struct FindingAccessStrings {
    // A gadget, unlike a QObject, can be copied as a value and has no change signals. The
    // properties are therefore constant, and new texts reach QML by replacing the whole record.
    Q_GADGET
    Q_PROPERTY(QString title MEMBER title CONSTANT)
    Q_PROPERTY(QString summary MEMBER summary CONSTANT)
    Q_PROPERTY(QString noVerified MEMBER noVerified CONSTANT)
    Q_PROPERTY(QString addContact MEMBER addContact CONSTANT)
    Q_PROPERTY(QString canFind MEMBER canFind CONSTANT)
    Q_PROPERTY(QString notAllowed MEMBER notAllowed CONSTANT)
    Q_PROPERTY(QString preciseTitle MEMBER preciseTitle CONSTANT)
    Q_PROPERTY(QString preciseHint MEMBER preciseHint CONSTANT)
    Q_PROPERTY(QString experimental MEMBER experimental CONSTANT)
    Q_PROPERTY(QString pending MEMBER pending CONSTANT)
    Q_PROPERTY(QString retry MEMBER retry CONSTANT)
    Q_PROPERTY(QString cancel MEMBER cancel CONSTANT)
    Q_PROPERTY(QString safetyTitle MEMBER safetyTitle CONSTANT)
    Q_PROPERTY(QString safetySummary MEMBER safetySummary CONSTANT)
    Q_PROPERTY(QString safetyDetails MEMBER safetyDetails CONSTANT)

public:
    // Q_GADGET leaves the class in a private section. Without the `public:` above, the fields
    // would be private and the braces in findingAccessStrings would not compile.
    QString title;
    QString summary;
    QString noVerified;
    QString addContact;
    QString canFind;
    QString notAllowed;
    QString preciseTitle;
    QString preciseHint;
    QString experimental;
    // Filled with the catalogue's "working" text.
    QString pending;
    QString retry;
    QString cancel;
    QString safetyTitle;
    QString safetySummary;
    QString safetyDetails;
};

// The texts of the search page that QML picks from by itself. Those that depend on how a query
// ended are in FindingSearchCopy instead.
struct FindingSearchStrings {
    Q_GADGET
    Q_PROPERTY(QString title MEMBER title CONSTANT)
    Q_PROPERTY(QString start MEMBER start CONSTANT)
    Q_PROPERTY(QString stop MEMBER stop CONSTANT)
    Q_PROPERTY(QString ring MEMBER ring CONSTANT)
    Q_PROPERTY(QString stopRing MEMBER stopRing CONSTANT)
    Q_PROPERTY(QString keepOpen MEMBER keepOpen CONSTANT)
    Q_PROPERTY(QString bluetooth MEMBER bluetooth CONSTANT)
    Q_PROPERTY(QString waiting MEMBER waiting CONSTANT)
    Q_PROPERTY(QString cold MEMBER cold CONSTANT)
    Q_PROPERTY(QString warm MEMBER warm CONSTANT)
    Q_PROPERTY(QString hot MEMBER hot CONSTANT)
    Q_PROPERTY(QString strengthening MEMBER strengthening CONSTANT)
    Q_PROPERTY(QString weakening MEMBER weakening CONSTANT)
    Q_PROPERTY(QString steady MEMBER steady CONSTANT)
    Q_PROPERTY(QString sound MEMBER sound CONSTANT)
    Q_PROPERTY(QString haptic MEMBER haptic CONSTANT)
    Q_PROPERTY(QString feedbackTitle MEMBER feedbackTitle CONSTANT)
    Q_PROPERTY(QString feedbackHint MEMBER feedbackHint CONSTANT)
    Q_PROPERTY(QString preciseTitle MEMBER preciseTitle CONSTANT)
    Q_PROPERTY(QString experimental MEMBER experimental CONSTANT)
    Q_PROPERTY(QString retry MEMBER retry CONSTANT)
    Q_PROPERTY(QString safetyTitle MEMBER safetyTitle CONSTANT)
    Q_PROPERTY(QString safetySummary MEMBER safetySummary CONSTANT)
    Q_PROPERTY(QString safetyDetails MEMBER safetyDetails CONSTANT)

public:
    QString title;
    QString start;
    QString stop;
    QString ring;
    QString stopRing;
    QString keepOpen;
    QString bluetooth;
    QString waiting;
    // Three signal levels followed by three trends. The record carries all six, and its reader
    // picks the one that fits.
    QString cold;
    QString warm;
    QString hot;
    QString strengthening;
    QString weakening;
    QString steady;
    QString sound;
    QString haptic;
    QString feedbackTitle;
    QString feedbackHint;
    QString preciseTitle;
    QString experimental;
    QString retry;
    QString safetyTitle;
    QString safetySummary;
    QString safetyDetails;
};

// `strings` goes into the view unchanged, while the other texts are shown only when the state
// calls for them.
struct FindingSearchCopy {
    FindingSearchStrings strings;
    // The notice when the contact's answer is anything but a yes.
    QString denied;
    // The notice when the query ran out without an answer.
    QString noResponse;
    // The status after a search has ended, shown while neither a query nor a new search is
    // running.
    QString stopped;
    // A distance in metres as the page shows it ("12.3 m").
    std::function<QString(double metres)> distance;
};

// The texts of the lost page, under the same rules of position and property names as the records
// above.
struct FindingLostStrings {
    Q_GADGET
    Q_PROPERTY(QString title MEMBER title CONSTANT)
    Q_PROPERTY(QString audience MEMBER audience CONSTANT)
    Q_PROPERTY(QString choose MEMBER choose CONSTANT)
    Q_PROPERTY(QString noAllowed MEMBER noAllowed CONSTANT)
    Q_PROPERTY(QString access MEMBER access CONSTANT)
    Q_PROPERTY(QString pointHint MEMBER pointHint CONSTANT)
    Q_PROPERTY(QString start MEMBER start CONSTANT)
    Q_PROPERTY(QString cancel MEMBER cancel CONSTANT)
    Q_PROPERTY(QString stop MEMBER stop CONSTANT)
    Q_PROPERTY(QString safe MEMBER safe CONSTANT)
    Q_PROPERTY(QString resendPoint MEMBER resendPoint CONSTANT)
    Q_PROPERTY(QString retry MEMBER retry CONSTANT)
    Q_PROPERTY(QString safetyTitle MEMBER safetyTitle CONSTANT)
    Q_PROPERTY(QString safetySummary MEMBER safetySummary CONSTANT)
    Q_PROPERTY(QString safetyDetails MEMBER safetyDetails CONSTANT)

public:
    QString title;
    QString audience;
    QString choose;
    QString noAllowed;
    // Taken from the same entry as the access page's title, so the button carries the name of the
    // page.
    QString access;
    QString pointHint;
    QString start;
    QString cancel;
    QString stop;
    QString safe;
    QString resendPoint;
    QString retry;
    QString safetyTitle;
    QString safetySummary;
    QString safetyDetails;
};

struct FindingLostCopy {
    FindingLostStrings strings;
    // "SOS", a line break, then the lost message.
    QString alert;
    // The lost message alone, without the "SOS" line.
    QString message;
    QString stopped;
    QString unavailable;
};

// Nothing is cached: each call reads the catalogue again, so a changed language shows at the next
// build.
FindingAccessStrings findingAccessStrings(const AppLocalizations &texts);
// Installs the fallback number formats once before the first copy.
FindingSearchCopy findingSearchCopy(const AppLocalizations &texts);
// Unlike the search copy, the result keeps no hold on the catalogue.
FindingLostCopy findingLostCopy(const AppLocalizations &texts);

// The number with exactly one fraction digit, grouped as the locale groups.
QString findingDistanceNumber(double metres, const QString &localeName);

} // namespace wendloper
