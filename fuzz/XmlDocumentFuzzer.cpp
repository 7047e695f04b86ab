// Parses arbitrary text as a settings document, walks it with the cursor and edits it the way
// the settings store does; an edit of a well-formed document must leave it well-formed.
#include "config/XmlDocument.h"
#include "fuzz/FuzzSupport.h"

using tarvik::XmlDocument;

namespace {

// The text after an edit must still parse.
void checkStillWellFormed(const XmlDocument& edited) {
    XmlDocument again;
    if (!again.parse(edited.text())) {
        std::fprintf(stderr, "edited text no longer parses (%s):\n%s\n", again.lastError().c_str(),
                     edited.text().c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Documents come from files, which are read up to their first NUL byte.
    std::string_view text = tarvik::fuzz::asText(data, size);
    text = text.substr(0, text.find('\0'));
    XmlDocument doc;
    if (!doc.parse(text)) {
        return 0;
    }

    // Walk: every child of the root and of its first child, with their texts and attributes.
    XmlDocument walker = doc;
    if (walker.findElement()) {
        for (int i = 0; i < 64 && walker.findChildElement(); ++i) {
            (void)walker.childText();
            (void)walker.childAttribute("name");
        }
        if (walker.enterElement()) {
            for (int i = 0; i < 64 && walker.findChildElement(); ++i) {
                (void)walker.childText();
            }
        }
    }

    // Edits as the settings store makes them: a child's text (plain and as CDATA), an
    // attribute, a new child, then a new element at the top.
    const char* const kTexts[] = {"a<b>&\"c'", "x]]>y", ""};
    for (const char* value : kTexts) {
        for (const bool cdata : {false, true}) {
            XmlDocument edited = doc;
            if (edited.findElement() && edited.findChildElement() &&
                edited.setChildText(value, cdata)) {
                checkStillWellFormed(edited);
            }
        }
    }
    {
        XmlDocument edited = doc;
        if (edited.findElement() && edited.findChildElement() &&
            edited.setChildAttribute("name", "v<&\"'>")) {
            checkStillWellFormed(edited);
        }
    }
    {
        XmlDocument edited = doc;
        if (edited.findElement() && edited.appendChildElement("Added", "t&<x>")) {
            checkStillWellFormed(edited);
        }
        if (edited.findElement() && edited.insertChildElement("First", "")) {
            checkStillWellFormed(edited);
        }
    }
    return 0;
}
