"""The property of the one header writer: random names, descriptions, lists and numbers for
every field read back, through cubelift.read_header, as written, or as the documented
substitution with one warning naming the key; metadata is written exactly or refused."""
import re
import warnings

import pytest
from test_header_writer import substituted_keys, words

import cubelift
from cubelift_tools.envi_metadata import checked_metadata
from cubelift_tools.headers import header_text

hypothesis = pytest.importorskip("hypothesis")  # the test extra; not installed under Wine
given, settings, st = hypothesis.given, hypothesis.settings, hypothesis.strategies

BRACES = str.maketrans("{}", "()")
# Keys the reader gives as lists although the writer writes them as one braced text.
BRACED_TEXT = ("map info", "coordinate system string")


def as_written(value, in_list=False):
    """A value as the writer's documented substitution writes it."""
    value = re.sub("[\ud800-\udfff]", "\ufffd", value)
    value = re.sub("[\x00-\x1f\x7f-\x9f\u2028\u2029]", " ", value).translate(BRACES)
    if in_list:
        value = value.replace(",", ";")
    value = value.strip(" ")
    return "-" if in_list and not value else value


def read_back(text):
    return cubelift.read_header(text.encode("utf-8"))


# Text with every character the reader treats specially, often; and any other.
SPECIAL = ",{};=# \t\n\r\x0b\x0c\x00\x1c\x7f\x85\u2028\u00a0\ufeff\udce9é"
any_text = st.text(st.one_of(st.sampled_from(SPECIAL), st.characters(exclude_categories=())),
                   max_size=40)
number_text = st.one_of(st.integers(-2**70, 2**70).map(str),
                        st.floats(allow_nan=True, allow_infinity=True).map(repr))
item = st.one_of(any_text, number_text)
plain_key = st.from_regex(r"[a-z\u00e9][a-z0-9_.\u00e9]*( [a-z0-9_.]+)?", fullmatch=True)
fields = st.dictionaries(
    st.one_of(st.sampled_from(["description", "band names", "wavelength", "map info",
                               "coordinate system string", "wavelength units", "samples"]),
              plain_key),
    st.one_of(any_text, number_text, st.lists(item, max_size=12)), max_size=8)


@settings(max_examples=300, deadline=None, database=None)
@given(fields.filter(lambda f: not isinstance(f.get("description"), list)))
def test_every_header_reads_back_as_written_or_as_substituted_with_a_warning(fields):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        text = header_text(fields)
        values = read_back(text)  # the reader's own warnings would be caught here too
    warned = substituted_keys(caught)
    assert list(values) == list(fields)
    for key, value in fields.items():
        if isinstance(value, list):
            expected = [as_written(item, in_list=True) for item in value]
            assert values[key] == expected
            assert (key in warned) == (expected != [item.strip(" ") for item in value])
        elif key == "description":
            assert words(values[key]) == words(as_written(value))
            assert (key in warned) == (words(as_written(value)) != words(value))
        else:
            expected = as_written(value)
            if key in BRACED_TEXT:
                assert values[key] == [p.strip(" ") for p in expected.split(",") if p.strip(" ")]
            else:
                assert values[key] == expected
            assert (key in warned) == (expected != value.strip(" "))


metadata_key = st.one_of(plain_key, any_text)
metadata_value = st.one_of(any_text, st.integers(), st.floats(), st.lists(item, max_size=5))


@settings(max_examples=200, deadline=None, database=None)
@given(st.dictionaries(metadata_key, metadata_value, max_size=5))
def test_metadata_is_written_exactly_or_refused_on_one_line(metadata):
    try:
        checked = checked_metadata(metadata, 3)
    except ValueError as error:
        assert "\n" not in str(error) and str(error).startswith("metadata ")
        return
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no substitution, no reader warning
        values = read_back(header_text(checked))
    for key, value in checked.items():
        if key == "description":
            assert words(values[key]) == words(value)
        elif key in BRACED_TEXT and not isinstance(value, list):
            assert values[key] == [p.strip(" ") for p in value.split(",") if p.strip(" ")]
        else:
            assert values[key] == value
