/*
 * Translates interface texts by key through a table built once from kTexts, in the language set by
 * set_language, and retranslates widgets already on screen by matching their shown text back to a
 * table row. The language in force before the last switch is kept so that texts shown in it are
 * matched first. Widgets marked fixed are skipped, and widgets bound to a key take that key's text
 * directly. The chosen language is stored in a JSON settings file whose other keys are kept.
 */
#include "outside/lang.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QSaveFile>
#include <QTabWidget>
#include <QTextBrowser>
#include <QVariant>
#include <QWidget>

#include "components/lang/texts.h"

namespace velm {
namespace {

const char* const kFixedProp = "velm_fixed_text";
const char* const kTextKeyProp = "velm_text_key";

// If a key appears twice in kTexts, QHash::insert keeps the later row.
struct Table {
  QHash<QString, int> index;  // key -> row
  Table() {
    for (std::size_t i = 0; i < lang::kTextCount; ++i)
      index.insert(QString::fromUtf8(lang::kTexts[i].key), static_cast<int>(i));
  }
};
// A function-local static, built on the first call, which C++ makes thread-safe.
const Table& table() {
  static const Table tb;
  return tb;
}

// Both start at "zh"; g_prev_lang changes only when set_language gets a language different from
// the current one.
QString g_lang = "zh";
QString g_prev_lang = "zh";

QString text_in(int row, const QString& lang) {
  const lang::TextEntry& e = lang::kTexts[row];
  // Any language other than "en" reads the Chinese column.
  return QString::fromUtf8(lang == "en" ? e.en : e.zh);
}

// The current-language text for a text shown in some language, when exactly one translation
// fits. Texts of the language in force before the switch are matched first.
bool retranslate(const QString& shown, QString* out) {
  if (shown.isEmpty()) return false;
  // Built on the first call and kept; a text used by several rows lists all of them, so one
  // English word under two keys gives two rows.
  static QHash<QString, QHash<QString, QList<int>>> reverse;  // lang -> text -> rows
  if (reverse.isEmpty()) {
    for (std::size_t i = 0; i < lang::kTextCount; ++i) {
      for (const QString& l : {QStringLiteral("zh"), QStringLiteral("en")})
        reverse[l][text_in(static_cast<int>(i), l)].append(static_cast<int>(i));
    }
  }
  // The previous language comes first, then whichever of zh and en is left: with g_prev_lang "en"
  // the order is en, zh.
  QStringList order{g_prev_lang};
  for (const QString& l : {QStringLiteral("zh"), QStringLiteral("en")})
    if (!order.contains(l)) order << l;
  for (const QString& l : order) {
    const QList<int> rows = reverse[l].value(shown);
    if (rows.isEmpty()) continue;
    QString result = text_in(rows.first(), g_lang);
    for (int r : rows)
      if (text_in(r, g_lang) != result) return false;  // ambiguous: leave it alone
    *out = result;
    return true;
  }
  return false;
}

void refresh_widget(QWidget* w) {
  // A fixed widget keeps every text, its tooltip and window title included.
  if (w->property(kFixedProp).toBool()) return;
  QString out;
  const QString bound = w->property(kTextKeyProp).toString();
  auto fix = [&](const QString& current) -> QString {
    if (retranslate(current, &out)) return out;
    return current;
  };
  if (!w->toolTip().isEmpty()) w->setToolTip(fix(w->toolTip()));
  if (auto* lbl = qobject_cast<QLabel*>(w)) {
    // A bound key wins over matching the shown text, so the text is right even when retranslate
    // finds the shown text ambiguous.
    lbl->setText(bound.isEmpty() ? fix(lbl->text()) : t(bound));
  } else if (auto* btn = qobject_cast<QAbstractButton*>(w)) {
    btn->setText(bound.isEmpty() ? fix(btn->text()) : t(bound));
  } else if (auto* grp = qobject_cast<QGroupBox*>(w)) {
    grp->setTitle(bound.isEmpty() ? fix(grp->title()) : t(bound));
  } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    if (!edit->placeholderText().isEmpty()) edit->setPlaceholderText(fix(edit->placeholderText()));
  } else if (auto* tabs = qobject_cast<QTabWidget*>(w)) {
    for (int i = 0; i < tabs->count(); ++i) {
      tabs->setTabText(i, fix(tabs->tabText(i)));
      if (!tabs->tabToolTip(i).isEmpty()) tabs->setTabToolTip(i, fix(tabs->tabToolTip(i)));
    }
  }
  if (w->isWindow() && !w->windowTitle().isEmpty()) w->setWindowTitle(fix(w->windowTitle()));
}

}  // namespace

QString t(const QString& key) {
  auto it = table().index.constFind(key);
  // An unknown key comes back as it is, so a missing row shows its key rather than nothing.
  if (it == table().index.constEnd()) return key;
  return text_in(it.value(), g_lang);
}

QString t(const char* key) { return t(QString::fromUtf8(key)); }

QString tf_list(const char* key, const QStringList& args) {
  const QString tmpl = t(key);
  QString out;
  out.reserve(tmpl.size() + 16);
  for (int i = 0; i < tmpl.size(); ++i) {
    // Only %1 to %9 are placeholders, one digit each: "%10" is %1 followed by "0". %0 and a number
    // beyond the argument count stay as written. E.g. "%2 of %1" with args {"3", "5"} gives "5 of
    // 3".
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1].isDigit() && tmpl[i + 1] != '0') {
      const int n = tmpl[i + 1].digitValue();
      if (n <= args.size()) {
        out += args[n - 1];
        ++i;
        continue;
      }
    }
    out += tmpl[i];
  }
  return out;
}

void set_language(const QString& lang) {
  // Setting the same language twice keeps g_prev_lang, so the earlier language still wins the
  // matching on the next refresh.
  if (lang != g_lang) g_prev_lang = g_lang;
  g_lang = lang;
}

QString get_language() { return g_lang; }

QStringList get_all_languages() { return {"zh", "en"}; }

namespace {

// The settings file is read whole, up to this size; a larger one is neither read nor replaced.
constexpr qint64 kMaxSettingsBytes = 16 * 1024 * 1024;

enum class SettingsFile { missing, object, too_large, broken };

SettingsFile read_settings(const QString& path, QJsonObject* out) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return SettingsFile::missing;
  // Reading one byte past the limit tells a file of exactly the limit from a larger one.
  const QByteArray data = f.read(kMaxSettingsBytes + 1);
  if (data.size() > kMaxSettingsBytes) return SettingsFile::too_large;
  const QJsonDocument doc = QJsonDocument::fromJson(data);
  if (!doc.isObject()) return SettingsFile::broken;
  *out = doc.object();
  return SettingsFile::object;
}

}  // namespace

QString load_language_setting(const QString& path) {
  QJsonObject obj;
  // A missing, unreadable, oversized or non-object file, and any language other than zh or en, all
  // give an empty string.
  if (read_settings(path, &obj) != SettingsFile::object) return QString();
  const QString lang = obj.value("language").toString();
  return (lang == "zh" || lang == "en") ? lang : QString();
}

void save_language_setting(const QString& lang, const QString& path) {
  QJsonObject obj;
  // Keep whatever else the file holds; only the language is ours to change. A file too large
  // to read whole is left as it is rather than replaced by the language alone.
  if (read_settings(path, &obj) == SettingsFile::too_large) return;
  // A missing or broken file leaves obj empty, so the file written then holds only the language.
  obj.insert("language", lang);
  // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed write
  // leaves the old settings in place.
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly)) return;
  out.write(QJsonDocument(obj).toJson(QJsonDocument::Indented));
  out.commit();
}

void refresh_ui_tree(QWidget* root) {
  if (!root) return;
  refresh_widget(root);
  // findChildren searches recursively, so every descendant widget is visited after the root.
  const QList<QWidget*> all = root->findChildren<QWidget*>();
  for (QWidget* w : all) {
    // Combo items are option texts that getters read; the help page is fixed.
    if (qobject_cast<QTextBrowser*>(w)) continue;
    refresh_widget(w);
  }
}

void mark_fixed_text(QWidget* w) {
  if (w) w->setProperty(kFixedProp, true);
}

// The key is stored as a property and read by refresh_widget on each refresh.
void bind_text_key(QWidget* w, const char* key) {
  if (w) w->setProperty(kTextKeyProp, QString::fromUtf8(key));
}

}  // namespace velm
