"""The XML reader of the stock and option answers: refused documents and
well-formedness."""
import re
import resource

import pytest

from fakes.quote_relay import BOMB


@pytest.fixture
def parse(live_feed, instrument):
    request = live_feed.OptionBaseDataRequest(instrument("10001951.XSHG", "SHOP", "10001951"))
    return request.parse_result


def test_entity_bomb_is_refused_before_anything_is_expanded(parse):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for _ in range(200):
        with pytest.raises(ValueError, match="^XML answer refused: it holds a DOCTYPE declaration"):
            parse(BOMB)
    grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert grown_kib < 32 * 1024


@pytest.mark.parametrize("body, message", [
    (b'<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]><r>&x;</r>',
     "it holds a DOCTYPE declaration"),
    (b'<!DOCTYPE r SYSTEM "http://127.0.0.1:9/r.dtd"><r/>', "it holds a DOCTYPE declaration"),
    (b'<r><!ENTITY x "y"></r>', "it holds an ENTITY declaration"),
    (b"<r/>\n<!DOCTYPE r>", "it holds a DOCTYPE declaration"),
])
def test_declarations_are_refused(parse, body, message):
    with pytest.raises(ValueError, match="^XML answer refused: " + message):
        parse(body)


def test_answers_over_16_mib_are_refused_before_parsing(parse):
    body = b"<Root/>" + b" " * (16 * 1024 * 1024 - 7)
    assert parse(body).empty  # exactly the limit is read
    with pytest.raises(ValueError, match="^XML answer refused: 16777217 bytes is more than the 16 MiB limit"):
        parse(body + b" ")
    with pytest.raises(ValueError, match="refused: .* bytes is more than"):
        parse(b"\xff" * (17 << 20))  # also before decoding


@pytest.mark.parametrize("body, what", [
    (b"", "no element found"),
    (b"  <!-- only a comment -->", "no element found"),
    (b"<r><a></r>", "mismatched tag"),
    (b"<r><a>", "unclosed element"),
    (b"<r/><r/>", "junk after document element"),
    (b"x<r/>", "text before the document element"),
    (b"<r/>x", "junk after document element"),
    (b"<r a=1/>", "attribute value not quoted"),
    (b"<r a='1' a='2'/>", "duplicate attribute"),
    (b"<r a='1'b='2'/>", "attributes must be separated by blanks"),
    (b"<r a='<'/>", "\"<\" in an attribute value"),
    (b"<r><!-- a -- b --></r>", "\"--\" inside a comment"),
    (b"<r>&#0;</r>", "reference to an invalid character"),
    (b"<r>&#xD800;</r>", "reference to an invalid character"),
    (b"<r>&lol;</r>", "undefined entity &lol;"),
    (b"<r>& </r>", "unterminated reference"),
    (b"<r>\x01</r>", "not a valid XML character"),
    (b"<r>a]]>b</r>", "\"]]>\" in character data"),
    (b"<r><![CDATA[x</r>", "unclosed CDATA section"),
    (b"<r><?xml version='1.0'?></r>", "XML declaration not at the start"),
    (b"<r><1a/></r>", "not a valid name"),
    (b"<r><!ELEMENT r ANY></r>", "unexpected markup declaration"),
])
def test_malformed_documents_raise(parse, body, what):
    pattern = "^malformed XML answer: " + re.escape(what) + r".* \(line \d+, column \d+\)$"
    with pytest.raises(ValueError, match=pattern):
        parse(body)


def test_error_position_counts_characters(parse):
    body = '<r>\n<a Name="浦发银行" a="1" a="2"/></r>'.encode("gb2312")
    with pytest.raises(ValueError, match=r"duplicate attribute \(line 2, column 21\)"):
        parse(body)


def test_well_formed_documents_of_every_construct_are_read(parse):
    body = ("<?xml version='1.0' encoding='GB2312' standalone='yes'?>\r\n"
            "<?pi some data?><!-- 注释 -->\r\n"
            "<Root xmlns:q='urn:x'>\r\n <DataResult>\r\n"
            "  <CodeIndex Code=\"10&amp;01&#x39;51\" Name='&quot;期权&quot;'>"
            "<Record><Item Id = '1' ><Value>2908210930</Value></Item>"
            "<Item\tId=\"72\"><Value><!-- c -->0.0<![CDATA[3]]>2<?p?></Value></Item>"
            "<q:Item Id='7'><Value>9</Value></q:Item></Record></CodeIndex>\r\n"
            " </DataResult>\r\n</Root>\r\n<!-- after -->\r\n").encode("gb2312")
    (row,) = parse(body).to_dict("records")
    assert row["ticker"] == "10&01951" and row["settle"] == 0.032
    assert "open" not in row


@pytest.mark.parametrize("count", [10000, 20000, 40000])
def test_tags_of_many_attributes(parse, count):
    names = [b"a%07d" % i for i in range(count)]
    tag = b"<Root " + b" ".join(name + b'=""' for name in names)
    assert parse(tag + b"/>").empty
    # A duplicate is found wherever it lies: here the first name, again at the end.
    with pytest.raises(ValueError, match=r"duplicate attribute \(line 1, column %d\)" % len(tag + b" ")):
        parse(tag + b" a0000000='x'/>")
    # The last name before it, kept in the set of names.
    with pytest.raises(ValueError, match="duplicate attribute"):
        parse(tag + b" a%07d=''/>" % (count - 1))
