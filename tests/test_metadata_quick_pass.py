"""The quick pass over metadata documents, held to the JSON library's full
parse: the same documents valid, the same fields with the same values, and
every invalid document left to the full parse for its error text."""

import json

import pytest

from tarnwick_core import _index

FIELDS = {"info": {"version": "1.0", "requires_dist": ["a>=1", "b; extra == 'x'"]}}


def doc(text):
    return text.encode() if isinstance(text, str) else text


VALID = [
    # Surrogate pairs: in skipped text, in kept values, in keys.
    r'{"info": {"description": "go \ud83d\ude80 now", "version": "1.0", "requires_dist": ["a"]}}',
    r'{"info": {"version": "1.0\ud83d\ude80", "requires_dist": ["\uD83D\uDE80pkg"]}}',
    r'{"info": {"\ud83d\ude80": 1, "version": "2"}, "\udbff\udfff": null}',
    r'{"info": {"summary": "\u00e9\u2728\u0000\uffff", "version": "1"}}',
    # Exponents, long numbers and numbers at the edge of what a double holds.
    '{"info": {"epss": 1e-05, "version": "1"}, "x": [1E+2, -0.5e10, 0e99999, 1e-99999, 2.5E-400]}',
    '{"info": {"version": 1.7976931348623157e308, "requires_dist": [-1e308, 4.9e-324]}}',
    '{"version": 18446744073709551616, "n": -9223372036854775809}',
    '{"version": 0.' + "0" * 1000 + '1, "info": null}',
    '{"version": 1' + "0" * 308 + ', "info": 7}',
    '{"version": ' + "9" * 308 + '.999}',
    # A NUL byte ends the input for the library: what follows it is not read.
    '{"info": {"version": "1"}}\x00}]} trailing',
    '{"version": -0, "info": [0.0, -0.0]}',
    # Keys spelt with escapes are the keys they decode to.
    r'{"\u0069nfo": {"\u0076ersion": "2.0", "requires\u005fdist": ["c"]}}',
    r'{"vers\u0069on": "3", "info": {"versio\u006e": "4"}}',
    r'{"info\u0000": {"version": "no"}, "i\nfo": 1, "info\"": 2}',
    r'{"\/info": 1, "info": {"version\t": "no", "version": "yes"}}',
    # Repeated keys: the last one counts, also when spelt differently.
    r'{"info": {"version": "1"}, "\u0069nfo": {"requires_dist": ["d"]}}',
    '{"info": {"version": "1", "version": "2", "requires_dist": {"b": 1, "a": 2, "b": 3}}}',
    '{"version": 1, "version": {"nested": [true, false, null]}}',
    # A byte order mark before the document is skipped.
    b'\xef\xbb\xbf{"info": {"version": "1.0"}}',
    b'\xef\xbb\xbf "plain"',
    # Raw UTF-8 text of every length, and other shapes of document.
    '{"info": {"version": "caf\u00e9 \u20ac \U0001f680", "requires_dist": ["\u00fcber"]}}',
    '[{"info": {"version": "1"}}]',
    '"info"',
    ' \t\r\n{"info" : {"version" :"1" , "requires_dist":null}}\n',
    '{"info": "text", "version": []}',
    '{"info": {}, "x": {"info": {"version": "deep"}, "version": "deep"}}',
    '{"deep": ' + "[" * 5000 + "]" * 5000 + ', "info": {"version": "1"}}',
    '{}',
]

INVALID = [
    # Surrogate escapes out of their pairs.
    (r'{"info": {"version": "\ud83d"}}', "surrogate U\\+D800..U\\+DBFF must be followed by U\\+DC00..U\\+DFFF"),
    (r'{"info": {"version": "\ud83dx"}}', "must be followed"),
    (r'{"d": "\ud83d\ud83d"}', "must be followed"),
    (r'{"d": "\ud83d\n"}', "must be followed"),
    (r'{"d": "\ud83d\u00e9"}', "must be followed"),
    (r'{"d": "\ud83d\uzzzz"}', "must be followed by 4 hex digits"),
    (r'{"d": "\ude80"}', "surrogate U\\+DC00..U\\+DFFF must follow U\\+D800..U\\+DBFF"),
    (r'{"\ude80": 1}', "must follow"),
    (r'{"d": "\u12"}', "must be followed by 4 hex digits"),
    (r'{"d": "\x"}', "forbidden character after backslash"),
    # Numbers the library cannot hold, and ones outside the grammar.
    ('{"version": 1e400}', "number overflow parsing '1e400'"),
    ('{"x": -1.5E+309}', "number overflow"),
    ('{"x": 1' + "0" * 309 + '}', "number overflow"),
    ('{"x": 1e}', "invalid number"),
    ('{"x": 1.}', "invalid number"),
    ('{"x": 01}', "syntax error"),
    ('{"x": -}', "invalid number"),
    ('{"x": .5}', "invalid literal"),
    ('{"x": +1}', "invalid literal"),
    ('{"x": NaN}', "invalid literal"),
    # Byte order marks the library refuses.
    (b'\xef\xbb{}', "invalid BOM"),
    (b' \xef\xbb\xbf{}', "invalid literal"),
    (b'\xef\xbb\xbf\xef\xbb\xbf{}', "invalid literal"),
    (b'\xef\xbb\xbf', "unexpected end of input"),
    # Strings and structure.
    (b'{"d": "\xc0\x80"}', "ill-formed UTF-8 byte"),
    (b'{"d": "\xed\xa0\x80"}', "ill-formed UTF-8 byte"),
    (b'{"d": "\xf0\x9f\x9a"}', "ill-formed UTF-8 byte"),
    ('{"d": "tab\there"}', "control character U\\+0009"),
    ('{"info": {"version": "1"}', "unexpected end of input"),
    ('{"info": [1, 2,]}', "unexpected ']'"),
    ('{"info": 1} x', "syntax error"),
    ('{"info" 1}', "syntax error"),
    ('', "unexpected end of input"),
]


@pytest.mark.parametrize("document", VALID)
def test_valid_documents_read_as_a_full_parse_reads_them(document):
    quick = _index.scan_metadata(doc(document))
    assert quick is not None
    assert quick == _index.reference_fields(doc(document))


@pytest.mark.parametrize("document, error", INVALID)
def test_invalid_documents_are_left_to_the_full_parse(document, error):
    assert _index.scan_metadata(doc(document)) is None
    with pytest.raises(ValueError, match=error):
        _index.reference_fields(doc(document))


def test_escaped_spellings_give_the_decoded_values():
    document = rb'{"\u0069nfo": {"version": "1.0\ud83d\ude80", "requires\u005fdist": ["caf\u00e9"]}}'
    found = _index.scan_metadata(document)
    assert json.loads(found["info_version"]) == "1.0\U0001f680"
    assert json.loads(found["requires_dist"]) == ["caf\u00e9"]
    assert found["version"] is None and found["info_is_object"]


# Every kind of byte that ends a plain run of string text, at every offset
# across the sixteen-byte blocks the pass reads runs in, and at the very end
# of the document.
RUN_ENDINGS = [
    (rb"\n", True), (rb"\ud83d\ude80", True), (rb"\u00e9", True), ("\u00e9".encode(), True),
    ("\U0001f680".encode(), True), (b'"', False), (b"\\", False), (b"\x01", False), (b"\x7f", True),
    (b"\xff", False), (rb"\ud83d", False),
]


@pytest.mark.parametrize("ending, valid", RUN_ENDINGS)
def test_string_runs_end_at_the_right_byte_at_every_offset(ending, valid):
    start = b'{"info": {"version": "'
    for before in range(0, 40):
        document = start + b"v" * before + ending + b"w" * (before % 7) + b'"}}'
        quick = _index.scan_metadata(document)
        try:
            reference = _index.reference_fields(document)
        except ValueError:
            reference = None
        assert quick == reference, (before, ending)
        assert (quick is not None) == valid, (before, ending)
        assert _index.scan_metadata(document[:len(start) + before + len(ending)]) is None
