#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// A small XML reader and writer that keeps the text exactly as read plus an index of its
// elements, and edits the text in place by splicing: bytes an edit does not touch stay as they
// were. Navigation uses a three-level cursor (parent, main, child). Bytes are handled as 8-bit
// text; there is no encoding conversion, no namespace handling and no character references.
class XmlDocument {
public:
    XmlDocument();

    // Reads the whole file and parses it (up to the first NUL byte). False when the file cannot
    // be opened (the document is then unchanged) or the text is not well-formed.
    bool loadFile(const std::string& path);
    // Writes the whole text unchanged, atomically; an existing file keeps its permissions, a new
    // one gets 0600. False only when the file cannot be created.
    bool saveFile(const std::string& path) const;
    // Replaces the text and rebuilds the index; true when well-formed.
    bool parse(std::string_view text = {});

    bool findElement(std::string_view name = {});
    bool findChildElement(std::string_view name = {});
    bool enterElement();
    std::string childText() const;
    std::string childAttribute(std::string_view name) const;

    bool appendElement(std::string_view name, std::string_view text = {});
    bool appendChildElement(std::string_view name, std::string_view text = {});
    bool insertChildElement(std::string_view name, std::string_view text = {});
    bool setChildAttribute(std::string_view name, std::string_view value);
    bool setChildText(std::string_view text, bool asCdata = false);

    const std::string& lastError() const { return lastError_; }
    const std::string& text() const { return text_; }

private:
    struct ElementRecord {
        std::int32_t startLeft = 0;
        std::int32_t startRight = 0;
        std::int32_t endLeft = 0;
        std::int32_t endRight = 0;
        std::int32_t parent = 0;
        std::int32_t firstChild = 0;
        std::int32_t nextSibling = 0;
    };

    struct Token {
        std::int32_t left = 0;
        std::int32_t right = -1;
        std::int32_t next = 0;
        bool quoted = false;
    };

    // Text access; bytes outside the text read as NUL.
    std::int32_t length() const;
    char at(std::int32_t offset) const;
    std::string tokenText(const Token& token) const;

    // Scanning primitives.
    bool scanToken(Token& token) const;
    bool nameMatches(const Token& token, std::string_view name) const;
    std::int32_t findByte(char wanted, std::int32_t from) const;
    std::int32_t skipNode(std::int32_t offset) const;

    // Index building.
    std::int32_t allocateRecord();
    std::int32_t parseStartTag(std::int32_t parent, Token& name);
    bool parseEndTag(std::int32_t index, const Token& name);
    std::int32_t parseRootElement();
    std::int32_t parseError(const char* message, std::string_view name = {});

    // Index queries.
    bool isWellFormed() const;
    bool isEmptyElement(std::int32_t index) const;
    std::int32_t findSibling(std::int32_t first, std::string_view name) const;
    std::int32_t lastChildOf(std::int32_t index) const;
    bool findAttribute(std::int32_t index, std::string_view name, Token& value) const;
    void attributeRange(const Token& value, std::int32_t& first, std::int32_t& last) const;
    std::string decode(std::int32_t first, std::int32_t last) const;

    // Editing.
    bool splice(std::int32_t offset, std::int32_t count, std::string_view replacement);
    // Cuts a run of slashes before the '>' of an empty element ("<x//>") to the one that marks
    // it empty, so that opening the element up leaves no slash that would close it again.
    bool trimEmptyMark(std::int32_t index);
    bool addElement(std::string_view name, std::string_view text, bool insert, bool asChild);
    void setCursor(std::int32_t parent, std::int32_t main, std::int32_t child);

    std::string text_;
    std::string lastError_;
    std::vector<ElementRecord> elements_;
    std::int32_t freeIndex_ = 1;
    std::int32_t parentIndex_ = 0;
    std::int32_t mainIndex_ = 0;
    std::int32_t childIndex_ = 0;
    bool mainIsElement_ = false;
};

} // namespace tarvik
