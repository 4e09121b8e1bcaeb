#pragma once
// The translation table: interface texts in Chinese ("zh") and English ("en"), the current
// language and the saved setting. GUI thread only.
#include <QString>
#include <QStringList>

class QWidget;

namespace velm {

// The text of `key` in the current language; an unknown key gives the key itself.
QString t(const char* key);
QString t(const QString& key);

// The text of `key` with its positional placeholders (%1, %2, ...) filled in order.
// Each argument is inserted once, as given: a "%2" inside an argument stays as it is.
QString tf_list(const char* key, const QStringList& args);
template <class... A>
QString tf(const char* key, const A&... args);

void set_language(const QString& lang);
QString get_language();
QStringList get_all_languages();
// The saved code ("zh" or "en"), or "" when the file is missing, unreadable or foreign.
QString load_language_setting(const QString& path);
// Writes the code to `path` atomically; never fails towards the caller.
void save_language_setting(const QString& lang, const QString& path);
// Re-texts every widget text, tooltip, tab title, placeholder and window title under `root`
// that came from t(), into the current language. Fixed texts are left alone.
void refresh_ui_tree(QWidget* root);

// Marks a widget whose texts are fixed: refresh_ui_tree never touches it.
void mark_fixed_text(QWidget* w);
// Binds a widget's text (or tooltip / placeholder) to `key` explicitly, for texts that are built
// from a key with extra parts and should be re-texted as t(key) on a language change.
void bind_text_key(QWidget* w, const char* key);

namespace detail {
inline QString to_arg(const QString& s) { return s; }
inline QString to_arg(const char* s) { return QString::fromUtf8(s); }
inline QString to_arg(const std::string& s) { return QString::fromStdString(s); }
template <class N>
QString to_arg(const N& n) { return QString::number(n); }
}  // namespace detail

template <class... A>
QString tf(const char* key, const A&... args) {
  return tf_list(key, QStringList{detail::to_arg(args)...});
}

}  // namespace velm
