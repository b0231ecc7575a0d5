// core/xml_owner.h — owners of libxml2's documents and XPath objects, and the one way this system
// parses an XML file: no network, no entity substitution, no external DTD and no XInclude, so a file
// names no other file that the parser would read. An entity reference stays an unexpanded node.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <memory>

struct OrbaXmlDocFree {
    void operator()(xmlDoc *pDoc) const { xmlFreeDoc(pDoc); }
};
using OrbaUniqueXmlDoc = std::unique_ptr<xmlDoc, OrbaXmlDocFree>;

struct OrbaXmlXPathContextFree {
    void operator()(xmlXPathContext *pCtx) const { xmlXPathFreeContext(pCtx); }
};
using OrbaUniqueXmlXPathContext = std::unique_ptr<xmlXPathContext, OrbaXmlXPathContextFree>;

struct OrbaXmlXPathObjectFree {
    void operator()(xmlXPathObject *pObj) const { xmlXPathFreeObject(pObj); }
};
using OrbaUniqueXmlXPathObject = std::unique_ptr<xmlXPathObject, OrbaXmlXPathObjectFree>;

// libxml2's string results (xmlNodeGetContent, xmlGetProp).
struct OrbaXmlCharFree {
    void operator()(xmlChar *p) const { xmlFree(p); }
};
using OrbaUniqueXmlChar = std::unique_ptr<xmlChar, OrbaXmlCharFree>;

// The parse options used: XML_PARSE_NONET and the silencing of libxml2's own error printing.
constexpr int kOrbaXmlParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// The document of the regular file at szPath (opened without waiting on a FIFO), or empty with errno
// (EINVAL for a file that does not parse).
OrbaUniqueXmlDoc OrbaXmlReadFile(const char *szPath);
// The document of a text of cb bytes, or empty.
OrbaUniqueXmlDoc OrbaXmlReadText(const char *szText, int cb);
