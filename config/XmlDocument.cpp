/*
 * Edits XML in place. The document is one text string plus an index of element records that hold
 * the byte offsets of each start and end tag, together with parent, first-child and next-sibling
 * links. parse builds the index with an explicit stack, using record 0 as a pseudo-parent whose
 * first child is the root. A cursor of parent, main and child records drives navigation:
 * findElement steps among siblings at the main level, findChildElement among the main element's
 * children, and enterElement moves one level down. Each edit splices the text and then shifts
 * every record's offsets by the change in length, so the index stays matched to the text without a
 * reparse.
 */
#include "config/XmlDocument.h"

#include "common/AtomicFile.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace tarvik {

namespace {

using Offset = std::int32_t;

// Longest text the index addresses. Half the 32-bit range keeps every sum of two offsets (or of
// an offset and a spliced length) inside a signed 32-bit value.
constexpr std::size_t kMaxTextLength =
    static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2);

// Only these four ASCII bytes count as white space.
bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Bytes that end an unquoted token; each one met at a token's start forms a one-byte token, so
// "<!--" scans as "!" and then "--".
bool isDelimiter(char c) {
    switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '<':
    case '>':
    case '=':
    case '\\':
    case '/':
    case '?':
    case '!':
        return true;
    default:
        return false;
    }
}

// Bytes that may follow a wanted name after the part compared with a token.
bool isNameFollower(char c) {
    // Lets a wanted name carry more after the part a token must equal: token "Item" matches wanted
    // "Item[2]" or "Item x", but not "Items".
    return c == ' ' || c == '=' || c == '/' || c == '[';
}

struct Entity {
    std::string_view name; // without the leading '&'
    char character;
};

// Tried in this order when decoding.
constexpr Entity kEntities[] = {
    {"lt;", '<'}, {"amp;", '&'}, {"gt;", '>'}, {"apos;", '\''}, {"quot;", '"'},
};

// Escapes markup bytes; attribute values also get both quote characters escaped.
std::string encode(std::string_view text, bool forAttribute) {
    // Example: "a<b" becomes "a&lt;b"; quotes are escaped only for attribute values, where '"'
    // becomes "&quot;".
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\'':
            out += forAttribute ? "&apos;" : "'";
            break;
        case '"':
            out += forAttribute ? "&quot;" : "\"";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

// Clamps rather than wraps, so a size beyond the limit reads as kMaxTextLength.
Offset sizeAsOffset(std::size_t size) {
    return static_cast<Offset>(std::min(size, kMaxTextLength));
}

} // namespace

// Sets up record 0 and the cursor through parse before any other call.
XmlDocument::XmlDocument() {
    parse();
}

// A read failure leaves the current text and index as they were; a file that was read is cut at
// its first NUL byte, and the result is whether it parsed.
bool XmlDocument::loadFile(const std::string& path) {
    auto content = readWholeFile(path);
    if (!content) {
        return false;
    }
    const auto nul = content->find('\0');
    if (nul != std::string::npos) {
        content->resize(nul);
    }
    return parse(*content);
}

// Any result other than CannotOpen counts as saved.
bool XmlDocument::saveFile(const std::string& path) const {
    // An existing file keeps its permissions; a new one is readable by its owner only.
    return writeFileAtomically(path, text_, FilePermissions::KeepOrOwnerOnly) !=
           AtomicWriteResult::CannotOpen;
}

// Starting at freeIndex_ 1 reserves record 0 as the pseudo-parent. The initial record count is
// size / 64 + 8, e.g. 18 for a 640-byte text, and it grows on demand; the vector never shrinks
// across parses.
bool XmlDocument::parse(std::string_view text) {
    freeIndex_ = 1;
    setCursor(0, 0, 0);
    text_.assign(text.data(), text.size());

    bool wellFormed = false;
    // A text beyond kMaxTextLength is kept in text_ but not indexed, so no element can be found in
    // it.
    if (text_.size() <= kMaxTextLength) {
        const std::size_t wanted = text_.size() / 64 + 8;
        if (elements_.size() < wanted) {
            elements_.resize(wanted);
        }
        if (!text_.empty()) {
            elements_[0] = ElementRecord{};
            const Offset root = parseRootElement();
            if (root > 0) {
                elements_[0].firstChild = root;
                wellFormed = true;
            }
        }
    } else if (elements_.empty()) {
        // Ensures record 0 exists even for an oversized first text.
        elements_.resize(8);
    }
    // On failure every record but 0 is dropped and record 0 has no child, so isWellFormed reports
    // false.
    if (!wellFormed) {
        elements_[0] = ElementRecord{};
        freeIndex_ = 1;
    }
    setCursor(0, 0, 0);
    return wellFormed;
}

// Searches from the sibling after the main element, or from the parent's first child when there is
// no main element, so repeated calls walk successive matches; an empty name takes the next
// element. On failure the cursor stays.
bool XmlDocument::findElement(std::string_view name) {
    if (elements_.empty()) {
        return false;
    }
    const Offset first =
        mainIndex_ != 0 ? elements_[mainIndex_].nextSibling : elements_[parentIndex_].firstChild;
    const Offset found = findSibling(first, name);
    if (found == 0) {
        return false;
    }
    setCursor(elements_[found].parent, found, 0);
    return true;
}

// With no main element it first takes the first element at the main level. The search continues
// after the current child, and a failed search leaves the child cursor on the last match, which
// the settings store's storeItem depends on.
bool XmlDocument::findChildElement(std::string_view name) {
    if (elements_.empty()) {
        return false;
    }
    if (mainIndex_ == 0) {
        findElement();
    }
    const Offset first =
        childIndex_ != 0 ? elements_[childIndex_].nextSibling : elements_[mainIndex_].firstChild;
    const Offset found = findSibling(first, name);
    if (found == 0) {
        return false;
    }
    setCursor(parentIndex_, mainIndex_, found);
    return true;
}

// The main element becomes the parent and the child becomes main, with no child selected, so
// findChildElement then walks the children of the former child.
bool XmlDocument::enterElement() {
    if (mainIndex_ == 0 || !mainIsElement_) {
        return false;
    }
    setCursor(mainIndex_, childIndex_, 0);
    return true;
}

// Empty when there is no child, when it has element children or when it is self-closing; otherwise
// the bytes between its tags.
std::string XmlDocument::childText() const {
    if (childIndex_ == 0) {
        return {};
    }
    const ElementRecord& child = elements_[childIndex_];
    if (child.firstChild != 0 || isEmptyElement(childIndex_)) {
        return {};
    }
    Token token;
    token.next = child.startRight + 1;
    scanToken(token);
    // Content that starts with a CDATA section yields the section's bytes as they are.
    static constexpr std::string_view kCdataOpen = "![CDATA[";
    // The check needs room for a whole empty section, 12 bytes from its '<', before the end tag;
    // "<a><![CDATA[x<y]]></a>" yields "x<y" unchanged.
    if (at(token.left) == '<' && token.left + 11 < child.endLeft &&
        text_.compare(static_cast<std::size_t>(token.left) + 1, kCdataOpen.size(), kCdataOpen) ==
            0) {
        const auto close = text_.find("]]>", static_cast<std::size_t>(token.left) + 1);
        if (close != std::string::npos && static_cast<Offset>(close) < child.endLeft) {
            const auto begin = static_cast<std::size_t>(token.left) + 9;
            return text_.substr(begin, close - begin);
        }
    }
    // Plain content from after the start tag's '>' to before the end tag's '<', with white space
    // kept and the five entities decoded.
    return decode(child.startRight + 1, child.endLeft - 1);
}

// A missing attribute, one with an unquoted value and one with an empty value all give "".
std::string XmlDocument::childAttribute(std::string_view name) const {
    if (childIndex_ == 0 || !mainIsElement_) {
        return {};
    }
    Token value;
    if (!findAttribute(childIndex_, name, value)) {
        return {};
    }
    Offset first = 0;
    Offset last = 0;
    attributeRange(value, first, last);
    return decode(first, last);
}

// Adds a sibling after the main element, or as the last element of its level.
bool XmlDocument::appendElement(std::string_view name, std::string_view text) {
    return addElement(name, text, false, false);
}

// Adds a child of the main element after the current child, or as its last child.
bool XmlDocument::appendChildElement(std::string_view name, std::string_view text) {
    return addElement(name, text, false, true);
}

// Adds a child before the current child, or as the first child when none is selected.
bool XmlDocument::insertChildElement(std::string_view name, std::string_view text) {
    return addElement(name, text, true, true);
}

bool XmlDocument::setChildAttribute(std::string_view name, std::string_view value) {
    if (childIndex_ == 0 || !mainIsElement_) {
        return false;
    }
    // Quotes are escaped too, so the value cannot end its own quoting.
    const std::string encoded = encode(value, true);
    Token found;
    if (findAttribute(childIndex_, name, found)) {
        Offset first = 0;
        Offset last = 0;
        attributeRange(found, first, last);
        // A value left open runs past its tag; replacing it would cut into what follows.
        if (last >= elements_[childIndex_].startRight) {
            return false;
        }
        // Only the bytes between the quotes are replaced; record offsets after them shift by the
        // change.
        return splice(first, last - first + 1, encoded);
    }
    std::string attribute;
    attribute.reserve(name.size() + encoded.size() + 4);
    attribute += ' ';
    attribute += name;
    attribute += "=\"";
    attribute += encoded;
    attribute += '"';
    const ElementRecord& child = elements_[childIndex_];
    // An empty element gets the attribute in front of its "/>".
    const Offset where = isEmptyElement(childIndex_) ? child.startRight - 1 : child.startRight;
    // Inserting at the '>', or at the '/' of an empty tag, puts the attribute last: "<a>" becomes
    // "<a x=\"1\">". The splice shifts startRight and endLeft along with it.
    return splice(where, 0, attribute);
}

bool XmlDocument::setChildText(std::string_view text, bool asCdata) {
    if (childIndex_ == 0 || elements_[childIndex_].firstChild != 0) {
        return false;
    }
    std::string content;
    // CDATA is used only when the text holds no "]]>", which would end the section early;
    // otherwise the text is entity-encoded.
    if (asCdata && text.find("]]>") == std::string_view::npos) {
        content = "<![CDATA[";
        content += text;
        content += "]]>";
    } else {
        content = encode(text, false);
    }
    // Surplus slashes of a self-closing tag are removed first, e.g. "<x//>" becomes "<x/>".
    if (isEmptyElement(childIndex_) && !trimEmptyMark(childIndex_)) {
        return false;
    }
    // A copy taken after the trim holds the shifted offsets.
    const ElementRecord child = elements_[childIndex_];
    if (!isEmptyElement(childIndex_)) {
        // Replaces everything between the tags, so "<x>old</x>" becomes "<x>new</x>".
        return splice(child.startRight + 1, child.endLeft - child.startRight - 1, content);
    }
    // "<x .../>" becomes "<x ...>content</x>": the '/' gives way to the rest.
    Token tag;
    // The element name is the first token after '<', reused for the new end tag.
    tag.next = child.startLeft + 1;
    scanToken(tag);
    std::string replacement = ">";
    replacement += content;
    replacement += "</";
    replacement += tokenText(tag);
    const Offset slash = child.endLeft;
    // For "<x a=\"1\"/>" with text v, the '/' is replaced by ">v</x", and the old '>' closes the
    // new end tag.
    if (!splice(slash, 1, replacement)) {
        return false;
    }
    ElementRecord& record = elements_[childIndex_];
    // The splice moved only offsets after the '/', so the three inner positions are set anew: the
    // new '>', the '<' of the end tag, and the old '>' at its shifted place.
    record.startRight = slash;
    record.endLeft = slash + 1 + static_cast<Offset>(content.size());
    record.endRight = slash + static_cast<Offset>(replacement.size());
    return true;
}

// ---------------------------------------------------------------------------------------------
// Text access and scanning

std::int32_t XmlDocument::length() const {
    // Clamped, so offsets stay within the signed range even for an oversized text.
    return sizeAsOffset(text_.size());
}

// Out-of-range offsets read as NUL, so look-ahead past either end reads '\0' instead of indexing
// the string.
char XmlDocument::at(std::int32_t offset) const {
    return offset >= 0 && offset < length() ? text_[static_cast<std::size_t>(offset)] : '\0';
}

// Clamped to the text; an empty range gives "".
std::string XmlDocument::tokenText(const Token& token) const {
    const Offset first = std::max(token.left, 0);
    const Offset last = std::min(token.right, length() - 1);
    if (last < first) {
        return {};
    }
    return text_.substr(static_cast<std::size_t>(first),
                        static_cast<std::size_t>(last - first + 1));
}

// Skips white space from token.next. A quoted token spans the bytes inside the quotes, and an
// unclosed one runs to the end; otherwise a token is a run up to the next delimiter or NUL. At the
// end of the text it returns false with all three offsets at the end. In "<Item name=\"x\">",
// scanning from after '<' gives Item, name, =, the quoted x and >.
bool XmlDocument::scanToken(Token& token) const {
    const Offset end = length();
    Offset pos = std::clamp(token.next, 0, end);
    while (pos < end && isWhiteSpace(text_[static_cast<std::size_t>(pos)])) {
        ++pos;
    }
    token.quoted = false;
    if (pos >= end) {
        token.left = token.right = token.next = end;
        return false;
    }
    const char first = text_[static_cast<std::size_t>(pos)];
    if (first == '"' || first == '\'') {
        token.quoted = true;
        token.left = pos + 1;
        Offset close = token.left;
        while (close < end && text_[static_cast<std::size_t>(close)] != first) {
            ++close;
        }
        // For "" with nothing between the quotes, right is left - 1, an empty range.
        token.right = close - 1;
        token.next = close < end ? close + 1 : end;
        return true;
    }
    token.left = pos;
    Offset stop = pos;
    while (stop < end && text_[static_cast<std::size_t>(stop)] != '\0' &&
           !isDelimiter(text_[static_cast<std::size_t>(stop)])) {
        ++stop;
    }
    if (stop == pos) {
        ++stop; // a delimiter (or NUL) is a token of its own
    }
    token.next = stop;
    token.right = stop - 1;
    return true;
}

// The token must equal the start of the wanted name, and the name must end there or go on with a
// follower byte; a token longer than the name never matches, so "Ite" and "Items" both fail
// against "Item".
bool XmlDocument::nameMatches(const Token& token, std::string_view name) const {
    const Offset size = token.right - token.left + 1;
    if (size < 0 || token.left < 0 || token.right >= length() ||
        static_cast<std::size_t>(size) > name.size()) {
        return false;
    }
    const auto count = static_cast<std::size_t>(size);
    if (text_.compare(static_cast<std::size_t>(token.left), count, name.substr(0, count)) != 0) {
        return false;
    }
    return name.size() == count || isNameFollower(name[count]);
}

// Not found gives length(), which callers test with >= length().
std::int32_t XmlDocument::findByte(char wanted, std::int32_t from) const {
    const auto found = text_.find(wanted, static_cast<std::size_t>(std::max(from, 0)));
    return found == std::string::npos ? length() : sizeAsOffset(found);
}

// Skips a "<?...?>", "<![...]]>", "<!--...-->" or "<!...>" construct starting at offset; returns
// the offset after it, or -1 when it is not one of those or is not terminated.
std::int32_t XmlDocument::skipNode(std::int32_t offset) const {
    const char first = at(offset + 1);
    const char second = at(offset + 2);
    // Needs two bytes after the '<' to tell the kinds apart.
    if (first == '\0' || second == '\0') {
        return -1;
    }
    std::string_view terminator;
    if (first == '?') {
        terminator = "?>";
    } else if (first == '!' && second == '[') {
        terminator = "]]>";
    } else if (first == '!' && second == '-') {
        terminator = "-->";
    } else if (first == '!') {
        // A declaration such as DOCTYPE: ends at the first '>' outside brackets and quotes.
        Token token;
        token.next = offset;
        // Brackets track an internal subset and quoted tokens are passed over, so a '>' inside
        // either does not end the declaration.
        int depth = 0;
        while (scanToken(token)) {
            if (token.quoted) {
                continue;
            }
            const char c = at(token.left);
            if (c == '[') {
                ++depth;
            } else if (c == ']') {
                --depth;
            } else if (c == '>' && depth == 0) {
                return token.next;
            }
        }
        return -1;
    } else {
        return -1;
    }
    // The terminator is searched from the '<' itself, not from after the opening bytes.
    const auto found = text_.find(terminator, static_cast<std::size_t>(offset));
    if (found == std::string::npos) {
        return -1;
    }
    // The offset after the terminator, where scanning resumes.
    return sizeAsOffset(found + terminator.size());
}

// ---------------------------------------------------------------------------------------------
// Index building

std::int32_t XmlDocument::allocateRecord() {
    // Grows by half, at least one, e.g. 8 to 12. A resize may move the records, so an
    // ElementRecord reference taken before this call must not be used after it; callers here take
    // their references afterwards.
    if (static_cast<std::size_t>(freeIndex_) >= elements_.size()) {
        elements_.resize(elements_.size() + std::max<std::size_t>(1, elements_.size() / 2));
    }
    const Offset index = freeIndex_++;
    // Reused slots are cleared, since parse and failed tags hand slots back by lowering
    // freeIndex_.
    elements_[static_cast<std::size_t>(index)] = ElementRecord{};
    return index;
}

// Puts name in place of the first "%s" and always returns -1, so callers can return its result as
// the error.
std::int32_t XmlDocument::parseError(const char* message, std::string_view name) {
    std::string text = message;
    const auto placeholder = text.find("%s");
    if (placeholder != std::string::npos) {
        text.replace(placeholder, 2, name);
    }
    lastError_ = std::move(text);
    return -1;
}

// Looks for the next start tag under parent, passing over text and skipping declarations,
// comments, CDATA sections and processing instructions. Returns the new record with startLeft
// and startRight set (name receives the tag name token), 0 when an end tag comes first (the
// parent's endLeft then rests on its '<'), or -1 on error.
std::int32_t XmlDocument::parseStartTag(std::int32_t parent, Token& name) {
    // The record is taken up front and handed back by resetting freeIndex_ on every path that does
    // not return an element. Scanning starts at the parent's endLeft, just after its last parsed
    // child.
    const Offset index = allocateRecord();
    elements_[index].startLeft = elements_[parent].endLeft;
    elements_[index].parent = parent;
    Offset scan = elements_[parent].endLeft;
    for (;;) {
        const Offset open = findByte('<', scan);
        elements_[index].startLeft = open;
        if (open >= length()) {
            freeIndex_ = index;
            return parseError("Element tag not found");
        }
        // The parent's endLeft follows each '<', so when an end tag is met it rests on that tag's
        // '<'.
        elements_[parent].endLeft = open;
        Token token;
        token.next = open + 1;
        if (!scanToken(token)) {
            freeIndex_ = index;
            return parseError("Abrupt end within tag");
        }
        if (token.quoted) {
            freeIndex_ = index;
            return parseError("Tag starts with quote");
        }
        const char first = at(token.left);
        // Declarations, comments, CDATA sections and processing instructions are skipped whole,
        // and the search for the next '<' resumes after them.
        if (first == '?' || first == '!') {
            const Offset after = skipNode(open);
            if (after < 0) {
                freeIndex_ = index;
                return parseError("Invalid node");
            }
            scan = after;
            continue;
        }
        // An end tag belongs to the parent; the caller reads it.
        if (first == '/') {
            freeIndex_ = index;
            return 0;
        }
        name = token;
        // Quotes are not honoured here: the first '>' ends the start tag.
        const Offset close = findByte('>', token.next);
        if (close >= length()) {
            freeIndex_ = index;
            return parseError("End of tag not found");
        }
        elements_[index].startRight = close;
        return index;
    }
}

// Reads the end tag of a record whose children have been parsed; endLeft rests before it.
bool XmlDocument::parseEndTag(std::int32_t index, const Token& name) {
    // After '<', the first token must be '/' and the second must match the element's name; the
    // first unquoted '>' then ends the tag and becomes endRight, so white space as in "</Item >"
    // is accepted.
    const std::string tag = tokenText(name);
    ElementRecord& record = elements_[index];
    record.endLeft = findByte('<', record.endLeft);
    if (record.endLeft >= length()) {
        parseError("End tag of %s element not found", tag);
        return false;
    }
    Token token;
    token.next = record.endLeft + 1;
    int count = 0;
    while (scanToken(token)) {
        ++count;
        if (token.quoted) {
            continue;
        }
        const char first = at(token.left);
        if (count == 1 && first != '/') {
            parseError("Expecting end tag of element %s", tag);
            return false;
        }
        if (count == 2 && !nameMatches(token, tag)) {
            parseError("End tag does not correspond to %s", tag);
            return false;
        }
        if (first == '>') {
            if (count < 2) {
                break;
            }
            record.endRight = token.left;
            return true;
        }
    }
    parseError("End tag not completed for element %s", tag);
    return false;
}

// Parses the first element of the document under record 0. Nesting is tracked on an explicit
// stack so that deeply nested input cannot exhaust the call stack. Returns the root's index, 0
// when an end tag comes first, or -1 on error.
std::int32_t XmlDocument::parseRootElement() {
    // Each open element, with the last child linked so far and its name token for the end-tag
    // check.
    struct Open {
        Offset index;
        Offset lastChild;
        Token name;
    };
    std::vector<Open> open;
    // Starts under record 0; only the first element is parsed, so text after the root's end is not
    // indexed.
    Offset parent = 0;
    for (;;) {
        Token name;
        const Offset started = parseStartTag(parent, name);
        if (started < 0) {
            return -1;
        }
        Offset finished = 0;
        if (started > 0) {
            ElementRecord& record = elements_[started];
            // A '/' just before '>' marks a self-closing tag: endLeft on the '/' and endRight on
            // the '>', the form isEmptyElement tests.
            if (at(record.startRight - 1) == '/') {
                record.endLeft = record.startRight - 1;
                record.endRight = record.startRight;
                finished = started;
            } else {
                // endLeft first serves as the scan position for the children, just after the start
                // tag.
                record.endLeft = record.startRight + 1;
                open.push_back({started, 0, name});
                parent = started;
                continue;
            }
        } else {
            if (open.empty()) {
                // An end tag before any start tag, as in "</a>", gives 0.
                return 0;
            }
            const Open closing = open.back();
            open.pop_back();
            if (!parseEndTag(closing.index, closing.name)) {
                return -1;
            }
            finished = closing.index;
        }
        if (open.empty()) {
            return finished;
        }
        Open& container = open.back();
        // A finished element is linked after the previous child, or as the first child; the
        // container's scan position then moves past its end tag.
        if (container.lastChild == 0) {
            elements_[container.index].firstChild = finished;
        } else {
            elements_[container.lastChild].nextSibling = finished;
        }
        container.lastChild = finished;
        elements_[container.index].endLeft = elements_[finished].endRight + 1;
        parent = container.index;
    }
}

// ---------------------------------------------------------------------------------------------
// Index queries

bool XmlDocument::isWellFormed() const {
    // Well-formed means record 0 has a root child.
    return !elements_.empty() && elements_[0].firstChild != 0;
}

// "<a/>" at offset 0 has startRight 3 and endLeft 2, while "<a></a>" has startRight 2 and endLeft
// 3, so only self-closing tags meet the test.
bool XmlDocument::isEmptyElement(std::int32_t index) const {
    const ElementRecord& record = elements_[index];
    return record.startRight == record.endLeft + 1;
}

// Walks a sibling chain from first; an empty name takes first itself.
std::int32_t XmlDocument::findSibling(std::int32_t first, std::string_view name) const {
    // A walk ends at index 0, at an index outside the allocated records, or after freeIndex_
    // steps, so a broken chain cannot loop forever.
    Offset steps = freeIndex_;
    for (Offset index = first; index > 0 && index < freeIndex_ && steps-- > 0;
         index = elements_[index].nextSibling) {
        if (name.empty()) {
            return index;
        }
        Token tag;
        tag.next = elements_[index].startLeft + 1;
        if (scanToken(tag) && nameMatches(tag, name)) {
            return index;
        }
    }
    return 0;
}

// 0 when the record has no children.
std::int32_t XmlDocument::lastChildOf(std::int32_t index) const {
    Offset last = 0;
    Offset steps = freeIndex_;
    for (Offset child = elements_[index].firstChild; child > 0 && child < freeIndex_ && steps-- > 0;
         child = elements_[child].nextSibling) {
        last = child;
    }
    return last;
}

// Finds an attribute in the start tag of a record. The tag is read as tokens numbered from 0 (the
// element name); an unquoted token other than '=' is an attribute name, and the quoted token two
// places after the matching name is its value. An unquoted value is never found.
bool XmlDocument::findAttribute(std::int32_t index, std::string_view name, Token& value) const {
    // In "<Item name=\"a\" type=\"b\">" the tokens are numbered Item 0, name 1, = 2, "a" 3; a
    // match at 1 takes the quoted token at 3. The scan stops at the first unquoted '>' or '/', and
    // after a match only the token two places on is looked at, so a later attribute of the same
    // name is never read.
    Token token;
    token.next = elements_[index].startLeft + 1;
    Offset matched = -1;
    for (Offset number = 0; scanToken(token); ++number) {
        const char first = at(token.left);
        if (!token.quoted && (first == '>' || first == '/')) {
            return false;
        }
        if (matched >= 0) {
            if (number == matched + 2 && token.quoted) {
                value = token;
                return true;
            }
            continue;
        }
        // A lone '=' is never taken as an attribute name.
        const bool isEquals = !token.quoted && token.left == token.right && first == '=';
        if (!token.quoted && number > 0 && !isEquals) {
            // An empty name matches the first attribute.
            if (name.empty() || nameMatches(token, name)) {
                matched = number;
            }
        }
    }
    return false;
}

// The bytes of an attribute value; a value left open at the end of the text loses its last byte.
void XmlDocument::attributeRange(const Token& value, std::int32_t& first,
                                 std::int32_t& last) const {
    first = value.left;
    last = value.right;
    // Only a value that runs to the last byte of the text is shortened.
    if (last >= length() - 1) {
        last = std::min(last, length() - 1) - 1;
    }
}

// Copies bytes first..last, replacing the five entities that lie wholly inside that range.
std::string XmlDocument::decode(std::int32_t first, std::int32_t last) const {
    // Clamped to the text; an empty range gives "".
    first = std::max(first, 0);
    last = std::min(last, length() - 1);
    std::string out;
    if (last < first) {
        return out;
    }
    out.reserve(static_cast<std::size_t>(last - first + 1));
    Offset pos = first;
    while (pos <= last) {
        const char c = text_[static_cast<std::size_t>(pos)];
        if (c == '&') {
            bool replaced = false;
            for (const Entity& entity : kEntities) {
                const auto size = static_cast<Offset>(entity.name.size());
                // An entity counts only if its ';' lies within the range; anything else, such as a
                // numeric reference, is copied as it is.
                if (pos + size <= last && text_.compare(static_cast<std::size_t>(pos) + 1,
                                                        entity.name.size(), entity.name) == 0) {
                    out += entity.character;
                    pos += 1 + size;
                    replaced = true;
                    break;
                }
            }
            if (replaced) {
                continue;
            }
        }
        out += c;
        ++pos;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Editing

// Replaces count bytes at offset and moves every offset at or after the end of the replaced bytes
// by the change in length: records after the splice move whole, enclosing records move their end
// offsets, and an element whose start tag was edited also moves its startRight.
bool XmlDocument::splice(std::int32_t offset, std::int32_t count, std::string_view replacement) {
    const Offset size = length();
    // An oversized text is never edited.
    if (text_.size() > kMaxTextLength) {
        return false;
    }
    offset = std::clamp(offset, 0, size);
    // Offset and count are clamped to the text, so a splice never reaches past its end.
    count = std::clamp(count, 0, size - offset);
    const std::size_t newSize = text_.size() - static_cast<std::size_t>(count) + replacement.size();
    if (newSize > kMaxTextLength) {
        return false;
    }
    text_.replace(static_cast<std::size_t>(offset), static_cast<std::size_t>(count), replacement);
    const Offset delta = static_cast<Offset>(replacement.size()) - count;
    const Offset after = offset + count;
    // Record 0 is not shifted. Fields inside the replaced bytes stay put, and fields at or after
    // its end move: inserting 5 bytes at 10 moves a field at 10 to 15 and leaves one at 9.
    for (Offset index = 1; index < freeIndex_; ++index) {
        ElementRecord& record = elements_[index];
        for (Offset* field :
             {&record.startLeft, &record.startRight, &record.endLeft, &record.endRight}) {
            if (*field >= after) {
                *field += delta;
            }
        }
    }
    return true;
}

// Removes the extra slashes before the one at endLeft, so "<x//>" becomes "<x/>", and the slash
// kept stays on endLeft after the shift. With nothing to trim it gives true without a splice.
bool XmlDocument::trimEmptyMark(std::int32_t index) {
    const ElementRecord& record = elements_[index];
    Offset first = record.endLeft;
    while (first - 1 > record.startLeft && at(first - 1) == '/') {
        --first;
    }
    return first == record.endLeft || splice(first, record.endLeft - first, {});
}

bool XmlDocument::addElement(std::string_view name, std::string_view text, bool insert,
                             bool asChild) {
    // At the main level the new element joins the parent next to the main element; as a child it
    // joins the main element next to the current child.
    Offset container = parentIndex_;
    Offset reference = mainIndex_;
    if (asChild) {
        if (mainIndex_ == 0) {
            return false;
        }
        container = mainIndex_;
        reference = childIndex_;
    }
    // Record 0 takes one root only; for a new root its endLeft is set to the text's end, so the
    // root is appended there.
    if (container == 0) {
        if (isWellFormed()) {
            return false; // one root element only
        }
        elements_[0].endLeft = length();
    }
    const bool containerEmpty = container != 0 && isEmptyElement(container);
    // A self-closing container is first reduced to a single '/', which the later splice opens up.
    if (containerEmpty && !trimEmptyMark(container)) {
        return false;
    }
    // Copied after the trim so the offsets are current.
    const ElementRecord outer = elements_[container];

    Offset offset = 0;
    if (reference != 0) {
        // After the reference's end tag or before its start tag, or, with no reference, just
        // inside the container's start tag or at its end tag.
        offset = insert ? elements_[reference].startLeft : elements_[reference].endRight + 1;
    } else if (containerEmpty) {
        offset = outer.startRight;
    } else {
        offset = insert ? outer.startRight + 1 : outer.endLeft;
    }
    if (!containerEmpty) {
        // Move up to the next tag so that a line break after an element stays with it.
        Token token;
        token.next = offset;
        if (!scanToken(token)) {
            // With only white space left the element goes at the end of the text; if the next
            // token is text rather than a tag, the offset stays.
            offset = length();
        } else if (at(token.left) == '<') {
            offset = token.left;
        }
    }
    offset = std::clamp(offset, 0, length());

    // The sibling after which the new record is linked; 0 links it as the first child. Inserting
    // before a reference needs its predecessor, found by walking the chain.
    Offset previous = 0;
    if (reference != 0) {
        if (!insert) {
            previous = reference;
        } else if (outer.firstChild != reference) {
            Offset steps = freeIndex_;
            for (Offset sibling = outer.firstChild;
                 sibling > 0 && sibling < freeIndex_ && steps-- > 0;
                 sibling = elements_[sibling].nextSibling) {
                if (elements_[sibling].nextSibling == reference) {
                    previous = sibling;
                    break;
                }
            }
        }
    } else if (!insert) {
        previous = lastChildOf(container);
    }

    // Only the text is encoded, not the name; empty text gives a self-closing element, and each
    // new element is followed by CRLF.
    const std::string content = encode(text, false);
    std::string element = "<";
    element += name;
    if (content.empty()) {
        element += "/>\r\n";
    } else {
        element += '>';
        element += content;
        element += "</";
        element += name;
        element += ">\r\n";
    }

    Offset start = offset;
    // For example "<S/>" becomes "<S>\r\n<Item>v</Item>\r\n</S>".
    if (containerEmpty) {
        // "<c .../>" opens up into "<c ...>\r\n" new element "</c>".
        Token tag;
        tag.next = outer.startLeft + 1;
        scanToken(tag);
        const std::string tagName = tokenText(tag);
        std::string replacement = ">\r\n";
        replacement += element;
        replacement += "</";
        replacement += tagName;
        const Offset slash = outer.endLeft;
        if (!splice(slash, 1, replacement)) {
            return false;
        }
        ElementRecord& record = elements_[container];
        // The container's '>' now sits where its '/' was, its end tag's '>' is the old '>' at its
        // shifted place, and endLeft is found back from it by the name length.
        record.startRight = slash;
        record.endRight = slash + static_cast<Offset>(replacement.size());
        record.endLeft = record.endRight - 2 - static_cast<Offset>(tagName.size());
        // The new element starts after the ">\r\n" that begins at the old '/', which is offset +
        // 2.
        start = offset + 2;
    } else if (!splice(offset, 0, element)) {
        return false;
    }

    // Allocated after the splice so the splice does not shift the new record; elements_[index] is
    // taken only then.
    const Offset index = allocateRecord();
    ElementRecord& record = elements_[index];
    const auto nameSize = static_cast<Offset>(name.size());
    record.startLeft = start;
    if (content.empty()) {
        // For "<Item/>" starting at s, the '>' is at s + 4 + 2 with the '/' just before it.
        record.startRight = start + nameSize + 2;
        record.endLeft = record.startRight - 1;
        record.endRight = record.startRight;
    } else {
        // With content, startRight is the '>' after the name, endLeft the '<' of "</" and endRight
        // the final '>'; the trailing CRLF lies outside the record.
        record.startRight = start + 1 + nameSize;
        record.endLeft = record.startRight + 1 + static_cast<Offset>(content.size());
        record.endRight = record.endLeft + 2 + nameSize;
    }
    record.parent = container;
    if (previous != 0) {
        record.nextSibling = elements_[previous].nextSibling;
        elements_[previous].nextSibling = index;
    } else {
        record.nextSibling = elements_[container].firstChild;
        elements_[container].firstChild = index;
    }

    // The new element becomes the child or, at the main level, the main element under its
    // container.
    if (asChild) {
        setCursor(parentIndex_, mainIndex_, index);
    } else {
        setCursor(container, index, 0);
    }
    return true;
}

void XmlDocument::setCursor(std::int32_t parent, std::int32_t main, std::int32_t child) {
    parentIndex_ = parent;
    mainIndex_ = main;
    childIndex_ = child;
    // mainIsElement_ is true exactly when a main record is selected.
    mainIsElement_ = main != 0;
}

} // namespace tarvik
