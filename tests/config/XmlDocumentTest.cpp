/*
 * Checks XmlDocument, which keeps the exact text it was given plus an index of its first top-level
 * element, navigates it with a cursor, and edits by splicing the text. findElement moves the main
 * element (the root at first), findChildElement selects a child of the main element, and
 * enterElement makes that child the new main element; the read and edit methods act on the
 * selected child. Edits change only the affected bytes and keep the index in step, which later
 * navigation and reparsing of text() confirm. The last tests run truncated and random input
 * through exercise() to show that no call crashes or hangs.
 */
#include "config/XmlDocument.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;

namespace {

// Moves the cursor to the root element and then to its first child called `child`.
void enterRootChild(XmlDocument& doc, const char* root, const char* child) {
    // A failing ASSERT here returns only from this helper, so the calling test carries on past it.
    ASSERT_TRUE(doc.findElement(root));
    ASSERT_TRUE(doc.findChildElement(child));
}

// Exercises navigation, reading and editing on whatever the document holds; every loop is bounded
// so that a faulty index shows up as a failure or a sanitizer report rather than a hang.
void exercise(XmlDocument& doc) {
    // Three rounds, so that the edits made in one round are navigated and read again in the next.
    for (int round = 0; round < 3; ++round) {
        // Without a name, findElement takes the next element: the first round starts at the root
        // and later rounds move on or fail. A failure keeps the cursor, so the edits still run.
        doc.findElement();
        for (int i = 0; i < 40 && doc.findChildElement(); ++i) {
            (void)doc.childText();
            (void)doc.childAttribute("a");
            (void)doc.childAttribute("");
            // A copy has its own cursor, so descending in it leaves the outer loop's position
            // unchanged.
            XmlDocument inner = doc;
            if (inner.enterElement()) {
                for (int j = 0; j < 40 && inner.findChildElement(); ++j) {
                    (void)inner.childText();
                    (void)inner.childAttribute("name");
                }
            }
        }
        // Markup characters and an empty value exercise attribute encoding and insertion. Return
        // values are ignored because the cursor may sit anywhere.
        doc.setChildAttribute("a", "<&\"'>");
        doc.setChildAttribute("b", "");
        // Round 1 writes CDATA; the other rounds write encoded text.
        doc.setChildText("t<x>", round == 1);
        doc.insertChildElement("n");
        doc.appendChildElement("m", "v&");
        doc.appendElement("p", "q");
        // Descending and then moving the main element leaves a different cursor state for the next
        // round's edits.
        doc.enterElement();
        doc.findElement();
        doc.setChildText("");
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Parsing

TEST(XmlDocumentParse, MalformedInputsFailWithTheErrorTextAndKeepTheText) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Each case gives the input and the exact lastError expected. The message names the open
    // element where there is one, and comments, declarations, DOCTYPE and CDATA that never close
    // all report an invalid node.
    const std::vector<Case> cases = {
        {"<a>", "Element tag not found"},
        {"just some text", "Element tag not found"},
        {"<a></b>", "End tag does not correspond to a"},
        {"<r><b></r>", "End tag does not correspond to b"},
        {"<r></rr>", "End tag does not correspond to r"},
        {"<rr></r>", "End tag does not correspond to rr"},
        {"<r></>", "End tag does not correspond to r"},
        {"<a>x</a", "End tag not completed for element a"},
        {"<r><b/></r x", "End tag not completed for element r"},
        {"<a", "End of tag not found"},
        {"<a b='1' /", "End of tag not found"},
        {"<", "Abrupt end within tag"},
        {"<a>\r\n<  \r\n", "Abrupt end within tag"},
        {"<\"a\"/>", "Tag starts with quote"},
        {"<!-- never closed <a/>", "Invalid node"},
        {"<?xml version=\"1.0\"<a/>", "Invalid node"},
        {"< ?xml?><a/>", "Invalid node"},
        {"<!DOCTYPE a [ <!ENTITY e 'v'> <a/>", "Invalid node"},
        {"<!", "Invalid node"},
        {"<a><![CDATA[x]]</a>", "Invalid node"},
        // The '>' inside the quoted value ends the start tag, so no "/>" is seen.
        {"<a b=\"x>y\"/>", "Element tag not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        XmlDocument doc;
        // A failed parse still stores the text and leaves nothing for findElement to find.
        EXPECT_FALSE(doc.parse(c.text));
        EXPECT_EQ(doc.lastError(), c.error);
        EXPECT_EQ(doc.text(), c.text);
        EXPECT_FALSE(doc.findElement());
    }
}

TEST(XmlDocumentParse, WellFormedInputs) {
    // Text outside the root, declarations, comments, processing instructions and CDATA are all
    // skipped. In the last input the quoted '>' ends the start tag, so 2" becomes content and </a>
    // still closes the element.
    const std::vector<std::string> inputs = {
        "<a/>",
        "<a></a>",
        "<a>x</a >",
        "<?xml version=\"1.0\"?>\r\n<!-- a <comment> -->\r\n"
        "<!DOCTYPE a [<!ENTITY e \"v>\"> <!ELEMENT a ANY>]>\r\n<a/>",
        "text before <a></a> text after <b",
        "<a><![CDATA[<not/><a tag>]]></a>",
        "<a><?pi <x>?><!-- <b> --><b/></a>",
        "<a b=\"1>2\"></a>",
    };
    for (const auto& input : inputs) {
        XmlDocument doc;
        EXPECT_TRUE(doc.parse(input)) << input << ": " << doc.lastError();
        EXPECT_EQ(doc.text(), input);
        EXPECT_TRUE(doc.findElement("a")) << input;
    }
}

// Empty text and a document that opens with an end tag fail without setting any error message,
// unlike the malformed inputs above.
TEST(XmlDocumentParse, EmptyTextAndLeadingEndTagAreNotWellFormedWithoutErrorText) {
    XmlDocument doc;
    EXPECT_EQ(doc.text(), "");
    EXPECT_FALSE(doc.findElement());
    EXPECT_FALSE(doc.parse(""));
    EXPECT_FALSE(doc.parse("</a><a/>"));
    EXPECT_EQ(doc.lastError(), "");
}

// Parsing stops after the first top-level element, so the unfinished "<c" after it does not fail
// the parse and b is never indexed.
TEST(XmlDocumentParse, OnlyTheFirstTopLevelElementIsIndexed) {
    XmlDocument doc;
    ASSERT_TRUE(doc.parse("<a/><b/> <c"));
    EXPECT_FALSE(doc.findElement("b"));
    EXPECT_TRUE(doc.findElement("a"));
    // After the named search succeeds, a nameless one looks for a following sibling of the root
    // and finds none.
    EXPECT_FALSE(doc.findElement());
}

TEST(XmlDocumentParse, ReparsingResetsTheCursor) {
    XmlDocument doc;
    ASSERT_TRUE(doc.parse("<r><a>1</a></r>"));
    enterRootChild(doc, "r", "a");
    // The new parse drops the old selection, so no child is selected and childText is empty; the
    // failed search for a still selects the new root, so b is then found under it.
    ASSERT_TRUE(doc.parse("<s><b>2</b></s>"));
    EXPECT_EQ(doc.childText(), "");
    // With nothing selected, a child search first selects the root element.
    EXPECT_FALSE(doc.findChildElement("a"));
    ASSERT_TRUE(doc.findChildElement("b"));
    EXPECT_EQ(doc.childText(), "2");
}

// A thousand children grow the index; each one is found in order, and its v attribute confirms it
// is the right one.
TEST(XmlDocumentParse, ManyElementsGrowTheIndex) {
    std::string text = "<r>";
    for (int i = 0; i < 1000; ++i) {
        text += "<i v='" + std::to_string(i) + "'/>";
    }
    text += "</r>";
    XmlDocument doc;
    ASSERT_TRUE(doc.parse(text));
    ASSERT_TRUE(doc.findElement("r"));
    int count = 0;
    while (doc.findChildElement("i")) {
        EXPECT_EQ(doc.childAttribute("v"), std::to_string(count));
        ++count;
    }
    EXPECT_EQ(count, 1000);
    // Adding elements grows the index beyond its parsed size as well.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(doc.appendChildElement("j", std::to_string(i)));
    }
    // Each appended child becomes the selected child, so the last one's text is read back.
    EXPECT_EQ(doc.childText(), "199");
}

// Checks that parsing and navigation get through this nesting depth without running out of stack.
TEST(XmlDocumentParse, DeepNestingDoesNotExhaustTheStack) {
    constexpr int kDepth = 100000;
    std::string text;
    for (int i = 0; i < kDepth; ++i) {
        text += "<a>";
    }
    text += "x";
    for (int i = 0; i < kDepth; ++i) {
        text += "</a>";
    }
    XmlDocument doc;
    ASSERT_TRUE(doc.parse(text)) << doc.lastError();
    ASSERT_TRUE(doc.findElement("a"));
    // Trace: findElement selects depth 1 as main, and each pass selects the next depth as child
    // and enters it. After kDepth-2 passes the main element is at depth kDepth-1, and the last
    // search reaches the innermost element, which holds x.
    for (int i = 1; i < kDepth - 1; ++i) {
        ASSERT_TRUE(doc.findChildElement("a"));
        ASSERT_TRUE(doc.enterElement());
    }
    ASSERT_TRUE(doc.findChildElement("a"));
    EXPECT_EQ(doc.childText(), "x");
}

// ---------------------------------------------------------------------------------------------
// Files

TEST(XmlDocumentFile, LoadParsesUpToTheFirstNulAndSaveWritesTheTextUnchanged) {
    TempDir dir;
    const std::string path = dir.file("doc.xml");
    // Eighteen bytes: fourteen of text, a NUL, then "<b>". Loading keeps only the part before the
    // NUL, and the CRLF and trailing text outside the root survive.
    writeFile(path, std::string("<a>x</a>\r\ntail\0<b>", 18));
    XmlDocument doc;
    ASSERT_TRUE(doc.loadFile(path));
    EXPECT_EQ(doc.text(), "<a>x</a>\r\ntail");

    const std::string out = dir.file("out.xml");
    ASSERT_TRUE(doc.saveFile(out));
    EXPECT_EQ(readFile(out), "<a>x</a>\r\ntail");
}

TEST(XmlDocumentFile, MissingFileLeavesTheDocumentAsItWas) {
    TempDir dir;
    XmlDocument doc;
    ASSERT_TRUE(doc.parse("<r><a>1</a></r>"));
    enterRootChild(doc, "r", "a");
    // A file that cannot be opened changes neither the text nor the cursor.
    EXPECT_FALSE(doc.loadFile(dir.file("missing.xml")));
    EXPECT_EQ(doc.text(), "<r><a>1</a></r>");
    EXPECT_EQ(doc.childText(), "1");
}

TEST(XmlDocumentFile, EmptyOrMalformedFileIsReadButNotWellFormed) {
    TempDir dir;
    const std::string path = dir.file("doc.xml");
    XmlDocument doc;
    writeFile(path, "");
    // An empty file is read but, like parse(""), is not well formed.
    EXPECT_FALSE(doc.loadFile(path));
    writeFile(path, "<a>");
    EXPECT_FALSE(doc.loadFile(path));
    EXPECT_EQ(doc.text(), "<a>");
    EXPECT_EQ(doc.lastError(), "Element tag not found");
}

TEST(XmlDocumentFile, SaveFailsOnlyWhenTheFileCannotBeCreated) {
    TempDir dir;
    XmlDocument doc;
    // A folder that does not exist makes creation fail, while an empty document still creates an
    // empty file.
    EXPECT_FALSE(doc.saveFile(dir.file("no/such/folder/doc.xml")));
    EXPECT_TRUE(doc.saveFile(dir.file("empty.xml")));
    EXPECT_TRUE(fileExists(dir.file("empty.xml")));
    EXPECT_EQ(readFile(dir.file("empty.xml")), "");
}

// ---------------------------------------------------------------------------------------------
// Navigation

struct NameCase {
    std::string wanted;
    std::string foundId; // empty when nothing matches
};

TEST(XmlDocumentNavigation, NameMatchingComparesTheWholeTagName) {
    // The wanted name is cut at a blank, '=', '/' or '[' before comparing, but not at '.', and the
    // comparison is case-sensitive. An empty name matches the first child, and "It" picks id 3
    // rather than matching a prefix of Items.
    const std::vector<NameCase> cases = {
        {"Item", "2"},   {"Items", "1"},   {"It", "3"},    {"I", ""},        {"Itemz", ""},
        {"Item x", "2"}, {"Item=x", "2"},  {"Item/", "2"}, {"Item[1]", "2"}, {"", "1"},
        {"item", ""},    {"Items s", "1"}, {"It.", ""},
    };
    for (const auto& c : cases) {
        XmlDocument doc;
        // Each case parses afresh, because a successful search moves the cursor.
        ASSERT_TRUE(doc.parse("<r><Items id='1'/><Item id='2'/><It id='3'/></r>"));
        ASSERT_TRUE(doc.findElement("r"));
        EXPECT_EQ(doc.findChildElement(c.wanted), !c.foundId.empty()) << c.wanted;
        EXPECT_EQ(doc.childAttribute("id"), c.foundId) << c.wanted;
    }
}

TEST(XmlDocumentNavigation, SearchesContinueAfterTheCursorAndFailuresKeepIt) {
    XmlDocument doc;
    ASSERT_TRUE(doc.parse("<r><a>1</a><b>2</b><a>3</a></r>"));
    ASSERT_TRUE(doc.findElement("r"));
    ASSERT_TRUE(doc.findChildElement("b"));
    // The failed search keeps the child at b. The search for a then skips the first a, which lies
    // before the cursor, and finds the one holding 3.
    EXPECT_FALSE(doc.findChildElement("zzz"));
    EXPECT_EQ(doc.childText(), "2");
    ASSERT_TRUE(doc.findChildElement("a"));
    EXPECT_EQ(doc.childText(), "3");
    EXPECT_FALSE(doc.findChildElement());
    EXPECT_EQ(doc.childText(), "3");
    EXPECT_FALSE(doc.findElement("r")); // the root has no further sibling
    EXPECT_EQ(doc.childText(), "3");
}

TEST(XmlDocumentNavigation, EnterElementDescendsOneLevel) {
    XmlDocument doc;
    ASSERT_TRUE(doc.parse("<r><a><x>1</x><y>2</y></a><b><x>3</x></b></r>"));
    EXPECT_FALSE(doc.enterElement()); // nothing selected yet

    ASSERT_TRUE(doc.findElement("r"));
    ASSERT_TRUE(doc.findChildElement("b"));
    // Entering b makes it the main element, so child searches look only at its children.
    ASSERT_TRUE(doc.enterElement());
    ASSERT_TRUE(doc.findChildElement("x"));
    EXPECT_EQ(doc.childText(), "3");

    // Entering with no child selected makes the next findElement start at the first child.
    ASSERT_TRUE(doc.parse(doc.text()));
    ASSERT_TRUE(doc.findElement("r"));
    ASSERT_TRUE(doc.enterElement());
    // Reparsing reset the cursor, and entering r with no child selected makes findElement() pick
    // r's first child, a, as main. The named findElement("b") later moves main on to a's sibling.
    ASSERT_TRUE(doc.findElement());
    ASSERT_TRUE(doc.findChildElement("y"));
    EXPECT_EQ(doc.childText(), "2");
    ASSERT_TRUE(doc.findElement("b"));
    ASSERT_TRUE(doc.findChildElement());
    EXPECT_EQ(doc.childText(), "3");
}

// ---------------------------------------------------------------------------------------------
// Reading

struct TextCase {
    std::string content;
    std::string expected;
};

TEST(XmlDocumentRead, ChildTextDecodesEntitiesOrReturnsCdataRaw) {
    // Only the five named entities are decoded, each once; unknown, numeric and unterminated
    // references stay literal. Whitespace is kept, but blanks before a CDATA section are skipped,
    // and the section comes back raw without the text after it.
    const std::vector<TextCase> cases = {
        {" a &amp; b ", " a & b "},
        {"&lt;&gt;&apos;&quot;&amp;", "<>'\"&"},
        {"&amp;lt;", "&lt;"},
        {"&unknown; &#65; & x", "&unknown; &#65; & x"},
        {"a&amp", "a&amp"},
        {"\r\n  line  \r\n", "\r\n  line  \r\n"},
        {"<![CDATA[a<b]]>", "a<b"},
        {"  <![CDATA[&amp;]]>", "&amp;"},
        {"<![CDATA[]]>", ""},
        {"<![CDATA[x]]>tail", "x"},
        {"", ""},
    };
    for (const auto& c : cases) {
        XmlDocument doc;
        ASSERT_TRUE(doc.parse("<r><x>" + c.content + "</x></r>")) << c.content;
        enterRootChild(doc, "r", "x");
        EXPECT_EQ(doc.childText(), c.expected) << c.content;
    }
}

TEST(XmlDocumentRead, ChildTextIsEmptyForEmptyElementsParentsAndNoChild) {
    XmlDocument doc;
    ASSERT_TRUE(doc.parse("<r><e/><p>t<c>u</c>v</p></r>"));
    ASSERT_TRUE(doc.findElement("r"));
    // Only the root is selected, as main, and no child is selected, so there is no text.
    EXPECT_EQ(doc.childText(), "");
    ASSERT_TRUE(doc.findChildElement("e"));
    EXPECT_EQ(doc.childText(), "");
    ASSERT_TRUE(doc.findChildElement("p"));
    // Mixed content with a child element reads as empty, not as t or v.
    EXPECT_EQ(doc.childText(), "");
}

TEST(XmlDocumentRead, ChildAttributeFindsQuotedValuesByExactName) {
    // Unquoted c=4 reads as empty, blanks around '=' are allowed, and "name" matches only name,
    // not names. Single quotes inside a double-quoted value are kept, and values are decoded like
    // text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a", "1"}, {"b", "2"},    {"bb", "3"},    {"c", ""},   {"d", "x&y"},  {"e", "<>'\"&"},
        {"f", "5"}, {"name", "7"}, {"names", "6"}, {"nam", ""}, {"g", "it's"}, {"zz", ""},
    };
    XmlDocument doc;
    ASSERT_TRUE(doc.parse("<r><e a=\"1\" b='2' bb=\"3\" c=4 d=\"x&amp;y\" "
                          "e=\"&lt;&gt;&apos;&quot;&amp;\" f = \"5\" names=\"6\" name=\"7\" "
                          "g=\"it's\"/></r>"));
    EXPECT_EQ(doc.childAttribute("a"), ""); // no child selected
    enterRootChild(doc, "r", "e");
    for (const auto& [name, value] : cases) {
        EXPECT_EQ(doc.childAttribute(name), value) << name;
    }
}

TEST(XmlDocumentRead, UnterminatedAttributeValueRunsToTheEndOfTheTextLessItsLastByte) {
    XmlDocument doc;
    // With no closing quote, b's value runs on through the rest of the text except its last byte,
    // here the ';'. That leaves &amp without its ';', so it stays literal.
    ASSERT_TRUE(doc.parse("<r><a b=\"x/></r>&amp;"));
    enterRootChild(doc, "r", "a");
    EXPECT_EQ(doc.childAttribute("b"), "x/></r>&amp");
}

// ---------------------------------------------------------------------------------------------
// Adding elements

TEST(XmlDocumentAdd, AppendToEmptyTextThenOpenUpTheEmptyRoot) {
    XmlDocument doc;
    // With empty text, the root is written as an empty element followed by CRLF.
    ASSERT_TRUE(doc.appendElement("R"));
    EXPECT_EQ(doc.text(), "<R/>\r\n");
    // Adding a child to the empty root rewrites <R/> as a start and end tag pair with the child
    // between them, each on its own line.
    ASSERT_TRUE(doc.appendChildElement("S"));
    EXPECT_EQ(doc.text(), "<R>\r\n<S/>\r\n</R>\r\n");
    // The index describes the new bytes: a second child goes after the first.
    ASSERT_TRUE(doc.appendChildElement("T", "t"));
    EXPECT_EQ(doc.text(), "<R>\r\n<S/>\r\n<T>t</T>\r\n</R>\r\n");
    EXPECT_EQ(doc.childText(), "t");
    EXPECT_FALSE(doc.appendElement("Second")) << "only one root element";
    // The edited text must parse again.
    EXPECT_TRUE(XmlDocument().parse(doc.text()));
}

TEST(XmlDocumentAdd, SettingsSkeletonFromEmptyText) {
    XmlDocument doc;
    ASSERT_TRUE(doc.appendElement("TarvikServer"));
    ASSERT_TRUE(doc.appendChildElement("Settings"));
    EXPECT_EQ(doc.text(), "<TarvikServer>\r\n<Settings/>\r\n</TarvikServer>\r\n");

    // The first item written to the empty Settings element.
    ASSERT_TRUE(doc.enterElement());
    // The new Settings element has no children, so no child is selected and the insert becomes its
    // first child.
    EXPECT_FALSE(doc.findChildElement());
    ASSERT_TRUE(doc.insertChildElement("Item", "21"));
    // Attributes go in the order they are set, each before the start tag's closing '>'.
    ASSERT_TRUE(doc.setChildAttribute("name", "Serverport"));
    ASSERT_TRUE(doc.setChildAttribute("type", "numeric"));
    EXPECT_EQ(doc.text(), "<TarvikServer>\r\n<Settings>\r\n"
                          "<Item name=\"Serverport\" type=\"numeric\">21</Item>\r\n"
                          "</Settings>\r\n</TarvikServer>\r\n");
}

// Writes one item the way the settings store does: update the first item with the name in place,
// or insert a new one before the last item.
std::string writeItem(const std::string& text, const std::string& key, const std::string& value) {
    XmlDocument doc;
    EXPECT_TRUE(doc.parse(text));
    EXPECT_TRUE(doc.findElement("TarvikServer"));
    if (!doc.findChildElement("Settings")) {
        doc.appendChildElement("Settings");
    }
    doc.enterElement();
    // Failed searches keep the cursor, so when no item has the name, the loop ends with the last
    // item selected and the insert lands before it.
    while (doc.findChildElement()) {
        if (doc.childAttribute("name") == key) {
            // Setting name again with the same value shows that an existing attribute is rewritten
            // in place rather than added.
            EXPECT_TRUE(doc.setChildAttribute("name", key));
            EXPECT_TRUE(doc.setChildAttribute("type", "string"));
            EXPECT_TRUE(doc.setChildText(value));
            return doc.text();
        }
    }
    EXPECT_TRUE(doc.insertChildElement("Item", value));
    EXPECT_TRUE(doc.setChildAttribute("name", key));
    EXPECT_TRUE(doc.setChildAttribute("type", "string"));
    return doc.text();
}

TEST(XmlDocumentAdd, SettingsStyleWritesInsertBeforeTheLastItemAndUpdateInPlace) {
    std::string text = "<TarvikServer>\r\n<Settings/>\r\n</TarvikServer>\r\n";
    // Trace: A goes into the empty Settings, then B is inserted before A, the last item, and C is
    // again inserted before A, giving B, C, A.
    text = writeItem(text, "A", "a");
    text = writeItem(text, "B", "");
    text = writeItem(text, "C", "c<");
    EXPECT_EQ(text, "<TarvikServer>\r\n<Settings>\r\n"
                    "<Item name=\"B\" type=\"string\"/>\r\n"
                    "<Item name=\"C\" type=\"string\">c&lt;</Item>\r\n"
                    "<Item name=\"A\" type=\"string\">a</Item>\r\n"
                    "</Settings>\r\n</TarvikServer>\r\n");
    // Rewriting B with an empty value turns its empty element into an explicit start and end tag.
    // A's quotes stay literal because text content does not encode them.
    text = writeItem(text, "B", "");
    text = writeItem(text, "A", "\"q\"");
    EXPECT_EQ(text, "<TarvikServer>\r\n<Settings>\r\n"
                    "<Item name=\"B\" type=\"string\"></Item>\r\n"
                    "<Item name=\"C\" type=\"string\">c&lt;</Item>\r\n"
                    "<Item name=\"A\" type=\"string\">\"q\"</Item>\r\n"
                    "</Settings>\r\n</TarvikServer>\r\n");
}

TEST(XmlDocumentAdd, SettingsElementIsAddedToARootWithoutIt) {
    // Without a Settings element, writeItem appends one to the root before inserting the item.
    const std::string text = writeItem("<TarvikServer>\r\n</TarvikServer>\r\n", "K", "v");
    EXPECT_EQ(text, "<TarvikServer>\r\n<Settings>\r\n<Item name=\"K\" type=\"string\">v</Item>\r\n"
                    "</Settings>\r\n</TarvikServer>\r\n");
}

struct AddCase {
    std::string label;
    std::string text;
    std::vector<std::string> path; // findElement(path[0]), then findChildElement / enterElement
    // Chooses whether appendElement, appendChildElement or insertChildElement is called.
    enum Operation { Append, AppendChild, InsertChild } operation;
    std::string expected;
    std::string after; // tag of the sibling that follows the new element, empty for none
};

TEST(XmlDocumentAdd, PlacesTheNewElementAndLinksIt) {
    // Three empty children on separate lines; the CRLF written after each new element keeps that
    // layout.
    const std::string three = "<r>\r\n<a/>\r\n<b/>\r\n<c/>\r\n</r>";
    // Append places the new element after the selected child, or last when none is selected;
    // insert places it before the selected child, or first. An element holding only text gets an
    // appended element after the text and an inserted one before it.
    const std::vector<AddCase> cases = {
        {"insert before the last of three",
         three,
         {"r", "c"},
         AddCase::InsertChild,
         "<r>\r\n<a/>\r\n<b/>\r\n<n>v</n>\r\n<c/>\r\n</r>",
         "c"},
        {"insert before the first",
         three,
         {"r", "a"},
         AddCase::InsertChild,
         "<r>\r\n<n>v</n>\r\n<a/>\r\n<b/>\r\n<c/>\r\n</r>",
         "a"},
        {"insert without a child",
         three,
         {"r"},
         AddCase::InsertChild,
         "<r>\r\n<n>v</n>\r\n<a/>\r\n<b/>\r\n<c/>\r\n</r>",
         "a"},
        {"append after a middle child",
         three,
         {"r", "b"},
         AddCase::AppendChild,
         "<r>\r\n<a/>\r\n<b/>\r\n<n>v</n>\r\n<c/>\r\n</r>",
         "c"},
        {"append without a child",
         three,
         {"r"},
         AddCase::AppendChild,
         "<r>\r\n<a/>\r\n<b/>\r\n<c/>\r\n<n>v</n>\r\n</r>",
         ""},
        {"append a sibling of main",
         three,
         {"r", "a", ">"},
         AddCase::Append,
         "<r>\r\n<a/>\r\n<n>v</n>\r\n<b/>\r\n<c/>\r\n</r>",
         "b"},
        {"append into text content",
         "<r>text</r>",
         {"r"},
         AddCase::AppendChild,
         "<r>text<n>v</n>\r\n</r>",
         ""},
        {"insert before text content",
         "<r>text</r>",
         {"r"},
         AddCase::InsertChild,
         "<r><n>v</n>\r\ntext</r>",
         ""},
        {"open up an empty element with attributes",
         "<r x=\"1\" />",
         {"r"},
         AddCase::AppendChild,
         "<r x=\"1\" >\r\n<n>v</n>\r\n</r>",
         ""},
        {"open up an empty grandchild",
         "<r><p><q/></p></r>",
         {"r", "p", ">", "q", ">"},
         AddCase::InsertChild,
         "<r><p><q>\r\n<n>v</n>\r\n</q></p></r>",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        XmlDocument doc;
        ASSERT_TRUE(doc.parse(c.text));
        ASSERT_TRUE(doc.findElement(c.path[0]));
        for (std::size_t i = 1; i < c.path.size(); ++i) {
            // A ">" in the path means enter the element just found.
            if (c.path[i] == ">") {
                ASSERT_TRUE(doc.enterElement());
            } else {
                ASSERT_TRUE(doc.findChildElement(c.path[i]));
            }
        }
        bool added = false;
        switch (c.operation) {
        case AddCase::Append:
            added = doc.appendElement("n", "v");
            break;
        case AddCase::AppendChild:
            added = doc.appendChildElement("n", "v");
            break;
        case AddCase::InsertChild:
            added = doc.insertChildElement("n", "v");
            break;
        }
        ASSERT_TRUE(added);
        EXPECT_EQ(doc.text(), c.expected);

        // The new element is linked into the sibling chain before the expected sibling.
        const bool asMain = c.operation == AddCase::Append;
        // On a copy, a nameless step must find a next sibling exactly when one is expected, and on
        // a second copy a named step must reach that sibling.
        XmlDocument anyNext = doc;
        EXPECT_EQ(asMain ? anyNext.findElement() : anyNext.findChildElement(), !c.after.empty());
        if (!c.after.empty()) {
            XmlDocument namedNext = doc;
            EXPECT_TRUE(asMain ? namedNext.findElement(c.after)
                               : namedNext.findChildElement(c.after));
            if (!asMain) { // both cursors rest on the same element
                // Writing the same text through both copies and comparing the results shows that
                // both searches landed on the same element.
                anyNext.setChildText("z");
                namedNext.setChildText("z");
                EXPECT_EQ(anyNext.text(), namedNext.text());
            }
        }
        // The new record describes its bytes: editing it changes exactly its content.
        if (!asMain) {
            ASSERT_TRUE(doc.setChildText("w"));
            std::string expected = c.expected;
            // "<n>v</n>" is eight characters long; replacing it with its edited form builds the
            // expected text.
            expected.replace(expected.find("<n>v</n>"), 8, "<n>w</n>");
            EXPECT_EQ(doc.text(), expected);
        }
        EXPECT_TRUE(XmlDocument().parse(doc.text()));
    }
}

TEST(XmlDocumentAdd, InsertedElementIsFollowedByTheReference) {
    XmlDocument doc;
    ASSERT_TRUE(doc.parse("<r>\r\n<a>1</a>\r\n<b>2</b>\r\n<c>3</c>\r\n</r>"));
    ASSERT_TRUE(doc.findElement("r"));
    // The empty loop steps the child cursor to the last child, c.
    while (doc.findChildElement()) {
    }
    // The new element is inserted before c and becomes the selected child. The next step finds c
    // and then nothing, which shows the new element is linked right before c.
    ASSERT_TRUE(doc.insertChildElement("n", "new"));
    EXPECT_EQ(doc.childText(), "new");
    ASSERT_TRUE(doc.findChildElement());
    EXPECT_EQ(doc.childText(), "3");
    EXPECT_FALSE(doc.findChildElement());
}

TEST(XmlDocumentAdd, RefusedWithoutContainerOrWhenARootExists) {
    XmlDocument doc;
    ASSERT_TRUE(doc.parse("<r/>"));
    EXPECT_FALSE(doc.appendChildElement("n")); // main not set
    EXPECT_FALSE(doc.insertChildElement("n"));
    EXPECT_FALSE(doc.appendElement("n")); // would be a second root
    EXPECT_EQ(doc.text(), "<r/>");
}

TEST(XmlDocumentAdd, DocumentLevelAppendGoesAfterTextThatIsNotWellFormed) {
    XmlDocument doc;
    // The failed parse leaves no root, so a document-level append is allowed and goes at the end
    // of the text, with '>' in its value encoded.
    ASSERT_FALSE(doc.parse("junk <a>"));
    ASSERT_TRUE(doc.appendElement("R", "x>"));
    EXPECT_EQ(doc.text(), "junk <a><R>x&gt;</R>\r\n");
    // The new R is now the main element, so S goes inside it, after its text.
    ASSERT_TRUE(doc.appendChildElement("S"));
    EXPECT_EQ(doc.text(), "junk <a><R>x&gt;<S/>\r\n</R>\r\n");
}

// ---------------------------------------------------------------------------------------------
// Attribute and text edits

TEST(XmlDocumentEdit, AttributeValuesAreEncodedAndReadBack) {
    XmlDocument doc;
    ASSERT_TRUE(doc.parse("<r><e/><f a='old'>t</f></r>"));
    enterRootChild(doc, "r", "e");
    // New attributes use double quotes, with '"' encoded as &quot;, and reading decodes it back.
    ASSERT_TRUE(doc.setChildAttribute("q", "say \"hi\""));
    EXPECT_EQ(doc.text(), "<r><e q=\"say &quot;hi&quot;\"/><f a='old'>t</f></r>");
    EXPECT_EQ(doc.childAttribute("q"), "say \"hi\"");
    // '<', '&', '\'' and '>' are encoded as entities too.
    ASSERT_TRUE(doc.setChildAttribute("q", "<&'>"));
    EXPECT_EQ(doc.text(), "<r><e q=\"&lt;&amp;&apos;&gt;\"/><f a='old'>t</f></r>");
    EXPECT_EQ(doc.childAttribute("q"), "<&'>");

    // Replacing keeps the original quote character; a new attribute goes before the '>'.
    ASSERT_TRUE(doc.findChildElement("f"));
    ASSERT_TRUE(doc.setChildAttribute("a", "new"));
    ASSERT_TRUE(doc.setChildAttribute("b", ""));
    EXPECT_EQ(doc.text(), "<r><e q=\"&lt;&amp;&apos;&gt;\"/><f a='new' b=\"\">t</f></r>");
    EXPECT_EQ(doc.childText(), "t");
    EXPECT_TRUE(XmlDocument().parse(doc.text()));
}

TEST(XmlDocumentEdit, AttributeValueLeftOpenIsNotReplacedAcrossTheFollowingElements) {
    // The open quote in x runs on into the following elements, so the edit is refused rather than
    // replacing that span, and the text stays as it was.
    const std::string text = "<r><x a=\"open></x><y>keep</y></r>";
    XmlDocument doc;
    ASSERT_TRUE(doc.parse(text));
    enterRootChild(doc, "r", "x");
    EXPECT_FALSE(doc.setChildAttribute("a", "v"));
    EXPECT_EQ(doc.text(), text);
}

TEST(XmlDocumentEdit, AttributeEditsNeedAChildElement) {
    XmlDocument doc;
    ASSERT_TRUE(doc.parse("<r/>"));
    // There is no child to edit, whether nothing is selected or only the root is.
    EXPECT_FALSE(doc.setChildAttribute("a", "1"));
    ASSERT_TRUE(doc.findElement("r"));
    EXPECT_FALSE(doc.setChildAttribute("a", "1"));
    EXPECT_FALSE(doc.setChildText("x"));
    EXPECT_EQ(doc.text(), "<r/>");
}

struct SetTextCase {
    std::string element;
    std::string text;
    bool cdata;
    std::string expected;
};

TEST(XmlDocumentEdit, SetChildTextReplacesContentOrOpensAnEmptyElement) {
    // Text is encoded like attribute values, except that quotes stay literal. CDATA is used when
    // asked, unless the text contains "]]>", in which case encoded text is written instead.
    const std::vector<SetTextCase> cases = {
        {"<x>old</x>", "a<b&c>", false, "<x>a&lt;b&amp;c&gt;</x>"},
        {"<x>old</x>", "'\"", false, "<x>'\"</x>"},
        {"<x>old</x>", "", false, "<x></x>"},
        {"<x></x>", "v", false, "<x>v</x>"},
        {"<x/>", "v", false, "<x>v</x>"},
        {"<x a=\"1\"/>", "", false, "<x a=\"1\"></x>"},
        {"<x>old</x>", "a<b", true, "<x><![CDATA[a<b]]></x>"},
        {"<x/>", "a<b", true, "<x><![CDATA[a<b]]></x>"},
        {"<x>old</x>", "a]]>b", true, "<x>a]]&gt;b</x>"},
        // Extra slashes before the '>' of an empty element go with the one that marks it.
        {"<x//>", "v", false, "<x>v</x>"},
        {"<x a=\"1\"///>", "v", false, "<x a=\"1\">v</x>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element + " <- " + c.text);
        XmlDocument doc;
        // The sibling y after x checks that the edit leaves later bytes and index records intact.
        ASSERT_TRUE(doc.parse("<r>" + c.element + "<y>keep</y></r>"));
        enterRootChild(doc, "r", "x");
        ASSERT_TRUE(doc.setChildText(c.text, c.cdata));
        EXPECT_EQ(doc.text(), "<r>" + c.expected + "<y>keep</y></r>");
        EXPECT_EQ(doc.childText(), c.text);
        // The attribute survives when an empty element is opened up.
        EXPECT_EQ(doc.childAttribute("a"), c.element.find("a=") != std::string::npos ? "1" : "");
        ASSERT_TRUE(doc.findChildElement("y"));
        EXPECT_EQ(doc.childText(), "keep");
    }
}

TEST(XmlDocumentEdit, ChildAddedToAnEmptyElementWithExtraSlashesKeepsTheTextWellFormed) {
    XmlDocument doc;
    ASSERT_TRUE(doc.parse("<r><x//></r>"));
    enterRootChild(doc, "r", "x");
    ASSERT_TRUE(doc.enterElement());
    // The reparse below checks that opening x for its child leaves a well-formed start tag despite
    // the extra slashes.
    ASSERT_TRUE(doc.appendChildElement("n", "v"));
    XmlDocument again;
    ASSERT_TRUE(again.parse(doc.text())) << doc.text();
    enterRootChild(again, "r", "x");
    ASSERT_TRUE(again.enterElement());
    ASSERT_TRUE(again.findChildElement("n"));
    EXPECT_EQ(again.childText(), "v");
}

TEST(XmlDocumentEdit, SetChildTextRefusesAnElementWithChildren) {
    XmlDocument doc;
    ASSERT_TRUE(doc.parse("<r><p><c/></p></r>"));
    enterRootChild(doc, "r", "p");
    // An element with child elements cannot have its content replaced, and the text stays
    // unchanged.
    EXPECT_FALSE(doc.setChildText("x"));
    EXPECT_EQ(doc.text(), "<r><p><c/></p></r>");
}

TEST(XmlDocumentEdit, SplicingKeepsUnrelatedBytesAndTheIndexAcrossEdits) {
    XmlDocument doc;
    // A prolog, a comment, unknown elements, mixed quoting and spacing, and trailing junk surround
    // the settings, and only the edited bytes may change.
    ASSERT_TRUE(doc.parse("<?xml version=\"1.0\"?>\r\n"
                          "<!-- settings -->\r\n"
                          "<TarvikServer>\r\n"
                          "  <Unknown a='1'>keep &amp; this</Unknown>\r\n"
                          "<Settings>\r\n"
                          "<Item name=\"A\" type=\"string\">old</Item>\r\n"
                          "\t<Item   name = 'B'  type=\"numeric\"/>\r\n"
                          "</Settings>\r\n"
                          "<Other><v>o</v></Other>\r\n"
                          "</TarvikServer>\r\n"
                          "trailing <junk>"));
    enterRootChild(doc, "TarvikServer", "Settings");
    ASSERT_TRUE(doc.enterElement());

    // First item, A: its text is encoded and its type is replaced in place.
    ASSERT_TRUE(doc.findChildElement());
    ASSERT_TRUE(doc.setChildText("new<"));
    ASSERT_TRUE(doc.setChildAttribute("type", "numeric"));

    // Item B was an empty element: setting its text opens it up, and the extra attribute goes
    // before its '>' with the quote encoded.
    ASSERT_TRUE(doc.findChildElement());
    EXPECT_EQ(doc.childAttribute("name"), "B");
    ASSERT_TRUE(doc.setChildText("7"));
    ASSERT_TRUE(doc.setChildAttribute("extra", "x\"y"));

    // C is inserted before B, the selected child, at B's position after its leading tab.
    // appendChildElement then places Tail after C, the newly selected child.
    ASSERT_TRUE(doc.insertChildElement("Item", "c"));
    ASSERT_TRUE(doc.setChildAttribute("name", "C"));
    ASSERT_TRUE(doc.appendChildElement("Tail"));

    // Stepping on from Tail reaches B, which kept its edits, and then there are no more children.
    ASSERT_TRUE(doc.findChildElement());
    EXPECT_EQ(doc.childAttribute("name"), "B");
    EXPECT_EQ(doc.childAttribute("extra"), "x\"y");
    EXPECT_EQ(doc.childText(), "7");
    EXPECT_FALSE(doc.findChildElement());

    // Records after the edited element moved with the text.
    ASSERT_TRUE(doc.findElement("Other"));
    ASSERT_TRUE(doc.findChildElement("v"));
    EXPECT_EQ(doc.childText(), "o");
    // Editing there must change only v's content, as the expected text below shows.
    ASSERT_TRUE(doc.setChildText("p"));

    const std::string expected =
        "<?xml version=\"1.0\"?>\r\n"
        "<!-- settings -->\r\n"
        "<TarvikServer>\r\n"
        "  <Unknown a='1'>keep &amp; this</Unknown>\r\n"
        "<Settings>\r\n"
        "<Item name=\"A\" type=\"numeric\">new&lt;</Item>\r\n"
        "\t<Item name=\"C\">c</Item>\r\n"
        "<Tail/>\r\n"
        "<Item   name = 'B'  type=\"numeric\" extra=\"x&quot;y\">7</Item>\r\n"
        "</Settings>\r\n"
        "<Other><v>p</v></Other>\r\n"
        "</TarvikServer>\r\n"
        "trailing <junk>";
    EXPECT_EQ(doc.text(), expected);

    TempDir dir;
    ASSERT_TRUE(doc.saveFile(dir.file("s.xml")));
    // Saving writes the edited text byte for byte.
    EXPECT_EQ(readFile(dir.file("s.xml")), expected);

    XmlDocument reread;
    ASSERT_TRUE(reread.loadFile(dir.file("s.xml")));
    enterRootChild(reread, "TarvikServer", "Unknown");
    EXPECT_EQ(reread.childText(), "keep & this");
    ASSERT_TRUE(reread.findChildElement("Settings"));
    ASSERT_TRUE(reread.enterElement());
    std::vector<std::string> items;
    while (reread.findChildElement()) {
        items.push_back(reread.childAttribute("name") + "=" + reread.childText());
    }
    // Tail has neither a name nor text, hence the bare "=".
    EXPECT_EQ(items, (std::vector<std::string>{"A=new<", "C=c", "=", "B=7"}));
}

// ---------------------------------------------------------------------------------------------
// Robustness

TEST(XmlDocumentRobustness, TruncatedDocumentIsWellFormedOnlyOnceTheRootIsClosed) {
    const std::string full = "<?xml version=\"1.0\"?><!-- c --><!DOCTYPE r [<!ENTITY e 'x'>]>"
                             "<r a=\"1\"><b>x &amp; y</b><![CDATA[<z>]]><c/></r>tail";
    // Offset just past the root's end tag: every shorter prefix must fail, and every longer one,
    // trailing tail included, must parse.
    const std::size_t rootEnd = full.find("</r>") + 4;
    for (std::size_t size = 0; size <= full.size(); ++size) {
        XmlDocument doc;
        const std::string text = full.substr(0, size);
        EXPECT_EQ(doc.parse(text), size >= rootEnd) << text;
        EXPECT_EQ(doc.text(), text);
        // Each prefix is also navigated and edited, whether or not it parsed.
        exercise(doc);
    }
}

TEST(XmlDocumentRobustness, RandomBytesNeverCrashOrHang) {
    // A fixed seed gives every run the same inputs, so a failure can be reproduced.
    std::mt19937 random(20240611);
    // Markup characters, whitespace, a few letters and a NUL.
    const std::string alphabet = std::string("<>/?!-[]\"'= \r\n\t&;abxCD") + std::string(1, '\0');
    const std::string seed = "<?xml?><!DOCTYPE r [<!x>]><r a=\"1\" b='2'><i name=\"n\">t&amp;</i>"
                             "<![CDATA[c]]><!-- m --><e/></r>";
    auto pick = [&](std::size_t bound) {
        return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
    };
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        // Even rounds build up to 79 random bytes, from the full byte range when i is a multiple
        // of four and from the alphabet otherwise. Odd rounds overwrite one to four bytes of the
        // seed document and cut it to a random length between zero and its full size.
        if (i % 2 == 0) {
            const std::size_t size = pick(80);
            for (std::size_t j = 0; j < size; ++j) {
                text += i % 4 == 0 ? static_cast<char>(pick(256)) : alphabet[pick(alphabet.size())];
            }
        } else {
            text = seed;
            for (std::size_t j = 1 + pick(4); j > 0; --j) {
                text[pick(text.size())] = alphabet[pick(alphabet.size())];
            }
            text.resize(pick(text.size() + 1));
        }
        XmlDocument doc;
        // The parse result is ignored; only text() and the absence of crashes are checked.
        doc.parse(text);
        EXPECT_EQ(doc.text(), text);
        exercise(doc);
        // Reparsing the text left by exercise's edits feeds the parser input that the edits
        // themselves produced.
        doc.parse(doc.text());
        exercise(doc);
    }
}
