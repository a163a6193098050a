/*
 * Holds the dialog and date error labels as UTF-8 literals and finds the set for a locale. The
 * rows are turned into a hash on the first lookup, and later lookups share it. ToolkitLabels::of
 * maps the locale to the toolkit's own, then tries ever less specific names until one has a row,
 * ending with English. The references it returns point into that hash.
 */
#include "view/widgets/toolkit_labels.h"

#include "controller/toolkit_translations.h"

#include <QHash>

namespace wendloper {
namespace {

// One locale's labels. The fields are plain pointers to literals, which lets kRows be constexpr;
// the order of the columns must match the initializers below.
struct Row {
    const char *locale;
    const char *cancel;
    const char *ok;
    const char *invalidDateFormat;
    const char *dateOutOfRange;
};

// By toolkit locale name; "mg" and "pa_Arab" are served by "fr" and "ur".
constexpr Row kRows[] = {
    {"ar", "إلغاء", "حسنًا", "التنسيق غير صالح.", "خارج النطاق."},
    {"bn", "বাতিল করুন", "ঠিক আছে", "ফর্ম্যাটটি সঠিক নয়।", "সীমার বাইরে।"},
    {"cs", "Zrušit", "OK", "Neplatný formát.", "Mimo rozsah."},
    {"de", "Abbrechen", "OK", "Ungültiges Format.", "Außerhalb des Zeitraums."},
    {"el", "Ακύρωση", "OK", "Μη έγκυρη μορφή.", "Εκτός εύρους."},
    {"en", "Cancel", "OK", "Invalid format.", "Out of range."},
    {"es", "Cancelar", "Aceptar", "Formato no válido.", "Fuera del periodo válido."},
    {"fa", "لغو", "تأیید", "قالب نامعتبر است.", "خارج از محدوده."},
    {"fi", "Peruuta", "OK", "Virheellinen muoto.", "Alueen ulkopuolella."},
    {"fil", "Kanselahin", "OK", "Invalid na format.", "Wala sa hanay."},
    {"fr", "Annuler", "OK", "Format non valide.", "Hors de portée."},
    {"he", "ביטול", "אישור", "פורמט לא חוקי.", "מחוץ לטווח."},
    {"hi", "रद्द करें", "ठीक है", "अमान्य फ़ॉर्मैट.", "सीमा से बाहर."},
    {"hu", "Mégse", "OK", "Érvénytelen formátum.", "Tartományon kívül."},
    {"id", "Batal", "Oke", "Format tidak valid.", "Di luar rentang."},
    {"it", "Annulla", "OK", "Formato non valido.", "Fuori intervallo."},
    {"ja", "キャンセル", "OK", "形式が無効です。", "範囲外です。"},
    {"ka", "გაუქმება", "კარგი", "ფორმატი არასწორია.", "დიაპაზონს გარეთ."},
    {"ko", "취소", "확인", "형식이 올바르지 않습니다.", "범위를 벗어났습니다."},
    {"mr", "रद्द करा", "ओके", "फॉरमॅट चुकीचा आहे.", "श्रेणीच्या बाहेर आहे."},
    {"ms", "Batal", "OK", "Format tidak sah.", "Di luar julat."},
    {"my", "မလုပ်တော့", "OK", "ဖော်မက် မမှန်ကန်ပါ။", "အပိုင်းအခြား ပြင်ပဖြစ်နေသည်။"},
    {"nb", "Avbryt", "OK", "Ugyldig format.", "Utenfor perioden."},
    {"ne", "रद्द गर्नुहोस्", "ठिक छ", "अमान्य ढाँचा।", "दायराभन्दा बाहिर।"},
    {"nl", "Annuleren", "OK", "Ongeldige indeling.", "Buiten bereik."},
    {"pa", "ਰੱਦ ਕਰੋ", "ਠੀਕ ਹੈ", "ਅਵੈਧ ਫਾਰਮੈਟ।", "ਰੇਂਜ ਤੋਂ ਬਾਹਰ।"},
    {"pl", "Anuluj", "OK", "Nieprawidłowy format.", "Poza zakresem."},
    {"pt", "Cancelar", "OK", "Formato inválido.", "Fora do intervalo."},
    {"ro", "Anulați", "OK", "Format nevalid.", "În afara intervalului."},
    {"ru", "Отмена", "ОК", "Недопустимый формат.", "Вне диапазона."},
    {"sv", "Avbryt", "OK", "Ogiltigt format.", "Utanför intervallet."},
    {"sw", "Ghairi", "Sawa", "Muundo si sahihi.", "Umezidi masafa."},
    {"ta", "ரத்துசெய்", "சரி", "தவறான வடிவம்.", "வரம்பிற்கு வெளியே உள்ளது."},
    {"te", "రద్దు చేయండి", "సరే", "చెల్లని ఫార్మాట్.", "పరిధి వెలుపల ఉంది."},
    {"th", "ยกเลิก", "ตกลง", "รูปแบบไม่ถูกต้อง", "อยู่นอกช่วง"},
    {"tr", "İptal", "Tamam", "Geçersiz biçim.", "Kapsam dışında."},
    {"uk", "Скасувати", "OK", "Недійсний формат.", "Поза діапазоном."},
    {"ur", "منسوخ کریں", "ٹھیک ہے", "غلط فارمیٹ۔", "رینج سے باہر۔"},
    {"vi", "Hủy", "OK", "Định dạng không hợp lệ.", "Ngoài phạm vi."},
    {"zh", "取消", "确定", "格式无效。", "超出范围。"},
    {"zh_TW", "取消", "確定", "格式無效。", "超出範圍。"},
    {"zh_Hant", "取消", "確定", "格式無效。", "超出範圍。"},
};

// The hash is a function-local static: it is built once, on first use, with initialization that
// the language makes thread-safe. It is const from then on, so references to its values stay valid
// until the program's static objects are destroyed.
const QHash<QString, ToolkitLabels> &table()
{
    static const QHash<QString, ToolkitLabels> labels = [] {
        QHash<QString, ToolkitLabels> out;
        for (const Row &row : kRows) {
            // The locale names are ASCII, for which Latin-1 is enough, while the labels need
            // UTF-8. Keys must be unique, since a second row with the same name would silently
            // replace the first.
            out.insert(QString::fromLatin1(row.locale),
                       ToolkitLabels{QString::fromUtf8(row.cancel), QString::fromUtf8(row.ok),
                                     QString::fromUtf8(row.invalidDateFormat), QString::fromUtf8(row.dateOutOfRange)});
        }
        return out;
    }();
    return labels;
}

} // namespace

const ToolkitLabels &ToolkitLabels::of(const AppLocale &locale)
{
    const AppLocale toolkit = ToolkitTranslations::toolkitLocale(locale);
    const QString &language = toolkit.languageCode;
    // From the most to the least specific: the full name, language with script, language with
    // country, then the language alone. Script goes before country, so a toolkit locale of zh with
    // script Hant and country HK misses on its full name and then takes the zh_Hant row, not the
    // simplified labels of zh. Where a locale has no script or country, some of the names coincide
    // and the repeated lookup does no harm.
    for (const QString &name : {toolkit.name(), AppLocale(language, toolkit.scriptCode).name(),
                                AppLocale(language, {}, toolkit.countryCode).name(), language}) {
        // Both calls of table() return the same object, so the two iterators can be compared.
        if (auto it = table().constFind(name); it != table().cend()) {
            return *it;
        }
    }
    // Dereferenced without a check: the "en" row must stay in kRows, or this would read through
    // the end iterator.
    return *table().constFind(QStringLiteral("en"));
}

} // namespace wendloper
