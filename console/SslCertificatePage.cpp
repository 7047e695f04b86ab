/*
 * Edits the seven subject fields of the server's certificate, each built from the kSubject table
 * with its maximum length. Each Field remembers the text as loaded and whether it still shows a
 * reset default, so apply stores only what was changed. validate refuses empty values, characters
 * other than printable ASCII and a country of the wrong length, and shows the reason in a red
 * label. apply posts only the changed keys to the server controller and posts nothing when none
 * changed.
 */
#include "console/SslCertificatePage.h"

#include "console/ConsoleController.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace tarvik {

namespace {

// The subject fields in the order of the certificate, with the widths the certificate keeps.
struct SubjectField {
    SettingKey key;
    const char* label;
    // The most characters the field accepts; a width of 2 also makes the field narrow.
    int width;
};
constexpr SubjectField kSubject[] = {
    {SettingKey::Country, "C&ountry (two letters):", 2},
    {SettingKey::State, "&State/Province:", 79},
    {SettingKey::City, "C&ity:", 79},
    {SettingKey::Organization, "&Organization:", 79},
    {SettingKey::Unit, "Organizational &unit:", 79},
    {SettingKey::CommonName, "Common &name:", 64},
    {SettingKey::Email, "&Email:", 40},
};

// Accepts only space (0x20) through tilde (0x7e): tabs, line breaks and accented letters give
// false. Empty text passes here; validate catches it first.
bool printableAscii(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e) {
            return false;
        }
    }
    return true;
}

} // namespace

SslCertificatePage::SslCertificatePage(ConsoleController& host, QWidget* parent)
    : OptionsPage(host, parent), problem_(new QLabel(this)) {
    auto* form = new QFormLayout;
    for (const SubjectField& subject : kSubject) {
        auto* edit = new QLineEdit(this);
        edit->setMaxLength(subject.width);
        if (subject.width == 2) {
            // Wide enough for about three wide letters plus a margin.
            edit->setMaximumWidth(fontMetrics().horizontalAdvance(QStringLiteral("WWW")) + 16);
        }
        form->addRow(QString::fromLatin1(subject.label), edit);
        connect(edit, &QLineEdit::textEdited, problem_, &QLabel::hide);
        // Any edit clears showsDefault, so a field that was reset and then typed into is stored as
        // its shown text, not as the whole default.
        connect(edit, &QLineEdit::textEdited, this, [this, key = subject.key] {
            for (Field& f : fields_) {
                if (f.key == key) {
                    f.showsDefault = false;
                }
            }
        });
        // loaded stays empty until the first load.
        fields_.push_back({subject.key, edit, {}, false});
    }
    problem_->setStyleSheet(QStringLiteral("color: #b00000"));
    problem_->setWordWrap(true);
    problem_->hide();
    auto* note = new QLabel(
        QStringLiteral("The server makes a new certificate with this subject each time it "
                       "starts: changes take effect at the next start of the program."),
        this);
    note->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(problem_);
    layout->addWidget(note);
    layout->addStretch(1);
}

QLineEdit* SslCertificatePage::field(SettingKey key) const {
    for (const Field& f : fields_) {
        if (f.key == key) {
            return f.edit;
        }
    }
    return nullptr;
}

QString SslCertificatePage::problemText() const {
    return problem_->isHidden() ? QString() : problem_->text();
}

void SslCertificatePage::load() {
    for (Field& f : fields_) {
        // The field cuts the text to the width the certificate keeps.
        f.edit->setText(QString::fromStdString(host_.text(f.key)));
        // loaded is read back from the field, so it holds the cut text. An untouched field then
        // equals it in apply, and a longer stored setting is not overwritten by its cut form.
        f.loaded = f.edit->text();
        f.showsDefault = false;
    }
    problem_->hide();
}

bool SslCertificatePage::validate() {
    // A subject value the certificate cannot carry leaves the server without a certificate,
    // and every TLS handshake then fails: such values are refused here.
    for (const Field& f : fields_) {
        const QString text = f.edit->text();
        QString reason;
        // Text of only spaces counts as empty. Fields are checked in table order, and the first
        // failure is the one reported.
        if (text.trimmed().isEmpty()) {
            reason = QStringLiteral("Please fill in every field of the certificate subject.");
        } else if (!printableAscii(text)) {
            reason = QStringLiteral("The certificate subject takes plain ASCII characters only.");
        } else if (f.key == SettingKey::Country && text.size() != 2) {
            reason = QStringLiteral("The country is a code of two letters, e.g. US.");
        }
        if (!reason.isEmpty()) {
            problem_->setText(reason);
            problem_->show();
            f.edit->setFocus();
            // Selecting the text lets typing replace it at once.
            f.edit->selectAll();
            return false;
        }
    }
    problem_->hide();
    return true;
}

void SslCertificatePage::apply() {
    // Only changed fields are stored, so that a setting longer than its field keeps its text;
    // a field put back to its default stores the default whole (the certificate cuts it alike).
    std::vector<std::pair<SettingKey, std::string>> changes;
    for (Field& f : fields_) {
        // For example, a default 100 characters long, shown cut to 79, is stored whole.
        if (f.showsDefault) {
            changes.emplace_back(f.key, host_.settings().defaultText(f.key));
            // loaded now holds the shown text, so a second apply with no edits stores nothing.
            f.loaded = f.edit->text();
            f.showsDefault = false;
        } else if (f.edit->text() != f.loaded) {
            changes.emplace_back(f.key, f.edit->text().toStdString());
            f.loaded = f.edit->text();
        }
    }
    if (changes.empty()) {
        return;
    }
    host_.post([changes = std::move(changes)](ServerController& c) {
        for (const auto& [key, text] : changes) {
            c.settings().setText(key, text);
        }
    });
}

void SslCertificatePage::resetToDefault() {
    for (Field& f : fields_) {
        f.edit->setText(QString::fromStdString(host_.settings().defaultText(f.key)));
        // Every field is marked, so the next apply stores each whole default even where the shown
        // text did not change.
        f.showsDefault = true;
    }
    problem_->hide();
}

} // namespace tarvik
