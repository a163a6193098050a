/*
 * Holds the copy and show-menu labels as UTF-8 literals and finds the pair for a locale. It works
 * like the lookup in toolkit_labels.cpp but over a table of its own: the rows fill a static hash
 * on first use, and ToolkitMenuLabels::of searches it with names from specific to general, then
 * takes English. A locale added to one of the two tables is not thereby added to the other.
 */
#include "view/widgets/toolkit_menu_labels.h"

#include "controller/toolkit_translations.h"

#include <QHash>

namespace wendloper {
namespace {

// Row, kRows and table() have namesakes in toolkit_labels.cpp. The unnamed namespace keeps them
// apart as long as the two are compiled as separate translation units.
struct Row {
    const char *locale;
    const char *copy;
    const char *showMenu;
};

// By toolkit locale name; "mg" and "pa_Arab" are served by "fr" and "ur".
constexpr Row kRows[] = {
    {"ar", "نسخ", "عرض القائمة"},
    {"bn", "কপি করুন", "মেনু দেখান"},
    {"cs", "Kopírovat", "Zobrazit nabídku"},
    {"de", "Kopieren", "Menü anzeigen"},
    {"el", "Αντιγραφή", "Εμφάνιση μενού"},
    {"en", "Copy", "Show menu"},
    {"es", "Copiar", "Mostrar menú"},
    {"fa", "کپی", "نمایش منو"},
    {"fi", "Kopioi", "Näytä valikko"},
    {"fil", "Kopyahin", "Ipakita ang menu"},
    {"fr", "Copier", "Afficher le menu"},
    {"he", "העתקה", "הצגת התפריט"},
    {"hi", "कॉपी करें", "मेन्यू दिखाएं"},
    {"hu", "Másolás", "Menü megjelenítése"},
    {"id", "Salin", "Tampilkan menu"},
    {"it", "Copia", "Mostra menu"},
    {"ja", "コピー", "メニューを表示"},
    {"ka", "კოპირება", "მენიუს ჩვენება"},
    {"ko", "복사", "메뉴 표시"},
    {"mr", "कॉपी करा", "मेनू दाखवा"},
    {"ms", "Salin", "Tunjukkan menu"},
    {"my", "မိတ္တူကူးရန်", "မီနူး ပြရန်"},
    {"nb", "Kopiér", "Vis meny"},
    {"ne", "प्रतिलिपि गर्नुहोस्", "मेनु देखाउनुहोस्"},
    {"nl", "Kopiëren", "Menu tonen"},
    {"pa", "ਕਾਪੀ ਕਰੋ", "ਮੀਨੂ ਦਿਖਾਓ"},
    {"pl", "Kopiuj", "Pokaż menu"},
    {"pt", "Copiar", "Mostrar menu"},
    {"ro", "Copiați", "Afișați meniul"},
    {"ru", "Копировать", "Показать меню"},
    {"sv", "Kopiera", "Visa meny"},
    {"sw", "Nakili", "Onyesha menyu"},
    {"ta", "நகலெடு", "மெனுவைக் காட்டு"},
    {"te", "కాపీ చేయి", "మెనూను చూపు"},
    {"th", "คัดลอก", "แสดงเมนู"},
    {"tr", "Kopyala", "Menüyü göster"},
    {"uk", "Копіювати", "Показати меню"},
    {"ur", "کاپی کریں", "مینو دکھائیں"},
    {"vi", "Sao chép", "Hiển thị menu"},
    {"zh", "复制", "显示菜单"},
    {"zh_TW", "複製", "顯示選單"},
    {"zh_Hant", "複製", "顯示選單"},
};

// Filled on the first call and unchanged afterwards, which is what allows of() to hand out
// references instead of copies.
const QHash<QString, ToolkitMenuLabels> &table()
{
    static const QHash<QString, ToolkitMenuLabels> labels = [] {
        QHash<QString, ToolkitMenuLabels> out;
        for (const Row &row : kRows) {
            out.insert(QString::fromLatin1(row.locale),
                       ToolkitMenuLabels{QString::fromUtf8(row.copy), QString::fromUtf8(row.showMenu)});
        }
        return out;
    }();
    return labels;
}

} // namespace

const ToolkitMenuLabels &ToolkitMenuLabels::of(const AppLocale &locale)
{
    const AppLocale toolkit = ToolkitTranslations::toolkitLocale(locale);
    const QString &language = toolkit.languageCode;
    // The order decides which row wins: a toolkit locale of pt with country BR has no row under
    // its full name and ends at pt, whereas zh with country TW is found at once under zh_TW and
    // never reaches the simplified zh row.
    for (const QString &name : {toolkit.name(), AppLocale(language, toolkit.scriptCode).name(),
                                AppLocale(language, {}, toolkit.countryCode).name(), language}) {
        if (auto it = table().constFind(name); it != table().cend()) {
            return *it;
        }
    }
    // The last resort relies on the "en" row being present, as the iterator is not checked.
    return *table().constFind(QStringLiteral("en"));
}

} // namespace wendloper
