"""The package index client: the request, the version and dependency lookups
and `get_info`, driven through `TW_Wrapper.get_info` against the fake index."""

import json
import os
import socket

import pytest

NO_VERSION = "error retrieving version. Retry or report an issue on GitHub."
NO_DEPENDENCIES = "Error finding package version"
PARSE = "error parsing json: "
DEPS = "Error parsing dependencies for alpha: "
NOT_STRING = "[json.exception.type_error.302] type must be string, but is "

GET_INFO = """
import json, tarnwick_core
wrapper = tarnwick_core.TW_Wrapper()
for name in {names!r}:
    p = wrapper.get_info(name)
    print(json.dumps([p.name, p.version, p.source, p.installDate, p.dependencies]), flush=True)
print("done")
"""


def get_info(run, *names, env=None, timeout=60):
    """Calls get_info for each name in one child process; returns the
    records as (name, version, source, installDate, dependencies) and the
    child's result. The child must run to the end."""
    result = run(GET_INFO.format(names=list(names)), env=env, timeout=timeout)
    assert result.returncode == 0 and result.out_lines[-1:] == ["done"], result
    records = [tuple(json.loads(line)) for line in result.out_lines[:-1]]
    return records, result


def closed_port_url():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{probe.getsockname()[1]}"


# --- the request --------------------------------------------------------------

def test_one_get_info_sends_two_plain_get_requests(run, index):
    index.package("alpha", "2.0.1", requires=[])
    records, result = get_info(run, "alpha")
    assert records == [("alpha", "2.0.1", "pypi", "", [])]
    assert result.err == ""
    requests = index.requests()
    assert [(r["path"], r["method"], r["user_agent"], r["accept_encoding"], r["http_version"])
            for r in requests] == [("/pypi/alpha/json", "GET", "TarnWick/1.0", None, "HTTP/1.1")] * 2


def test_consecutive_requests_share_one_connection(run, index):
    index.package("alpha", "1.0")
    records, _ = get_info(run, "alpha", "missing", "alpha")
    assert [r[1] for r in records] == ["1.0", "", "1.0"]
    requests = index.requests()
    assert len(requests) == 6
    assert {r["connection"] for r in requests} == {requests[0]["connection"]}


@pytest.mark.parametrize("name, path", [
    ("a/b", "/pypi/a%2Fb/json"),
    ("..", "/pypi/%2E%2E/json"),
    (".", "/pypi/%2E/json"),
    ("../admin", "/pypi/..%2Fadmin/json"),
    ("a?b=1", "/pypi/a%3Fb%3D1/json"),
    ("a#b", "/pypi/a%23b/json"),
    ("100%", "/pypi/100%25/json"),
    ("my pkg", "/pypi/my%20pkg/json"),
    ("", "/pypi//json"),
    ("Az09-._~", "/pypi/Az09-._~/json"),
    ("caf\u00e9", "/pypi/caf%C3%A9/json"),
    ("\u6f22", "/pypi/%E6%BC%A2/json"),
    ("a\tb\nc\r\x00\x01\x7f", "/pypi/a%09b%0Ac%0D%00%01%7F/json"),
    ("n" * 10000, "/pypi/" + "n" * 10000 + "/json"),
])
def test_name_is_percent_encoded_into_one_path_segment(run, index, name, path):
    index.route(path, {"json": {"info": {"name": "other", "version": "1.0", "requires_dist": ["dep"]}}})
    records, result = get_info(run, name)
    assert records == [(name, "1.0", "pypi", "", ["dep"])]
    assert result.err == ""
    assert index.paths() == [path, path]


def test_redirect_is_followed_to_the_final_document(run, index):
    index.route("/pypi/alpha/json", {"redirect": "/moved/alpha", "status": 301})
    index.route("/moved/alpha", {"json": {"info": {"version": "3.1", "requires_dist": ["beta"]}}})
    records, result = get_info(run, "alpha")
    assert records == [("alpha", "3.1", "pypi", "", ["beta"])]
    assert result.err == ""
    assert index.paths() == ["/pypi/alpha/json", "/moved/alpha"] * 2
    assert {(r["method"], r["user_agent"]) for r in index.requests()} == {("GET", "TarnWick/1.0")}


# --- transfer failures: a message, an empty result, the process goes on -----

def test_closed_port_reports_each_request_and_the_process_goes_on(run):
    records, result = get_info(run, "alpha", env={"TARNWICK_INDEX_URL": closed_port_url()})
    assert records == [("alpha", "", "pypi", "", [])]
    assert result.err_lines == ["Failed to query PyPI: Couldn't connect to server"] * 2


def test_redirect_loop_ends_with_too_many_redirects(run, index):
    index.route("/pypi/alpha/json", {"redirect": "/pypi/alpha/json"})
    records, result = get_info(run, "alpha")
    assert records == [("alpha", "", "pypi", "", [])]
    assert result.err_lines == ["Failed to query PyPI: Number of redirects hit maximum amount"] * 2
    # The first request and 30 redirects, for each of the two lookups.
    assert len(index.paths()) == 2 * 31


@pytest.mark.parametrize("limit, stall, failure", [
    # The index would hold the connection for a minute; the child must end
    # long before the run's own timeout stops it.
    ("1", 60, "Timeout was reached"),
    ("2", 60, "Timeout was reached"),
    # A huge limit must not cut the request short: the index closing the
    # connection after a second ends it.
    ("99999999999999999999", 1, "Server returned nothing (no headers, no data)"),
])
def test_stalled_index_ends_after_the_stall_limit(run, index, limit, stall, failure):
    index.route("/pypi/alpha/json", {"stall": True, "stall_seconds": stall})
    records, result = get_info(run, "alpha", env={"TARNWICK_HTTP_TIMEOUT": limit}, timeout=20)
    assert records == [("alpha", "", "pypi", "", [])]
    assert result.err_lines == ["Failed to query PyPI: " + failure] * 2


def test_trickling_index_is_given_up_after_the_window(run, index):
    # One byte every 0.3 s: never a stall, but far below 1,000 bytes per second.
    document = json.dumps({"info": {"version": "1.0", "requires_dist": None}})
    index.route("/pypi/alpha/json", {"trickle": document, "interval_ms": 300})
    records, result = get_info(run, "alpha", env={"TARNWICK_HTTP_TIMEOUT": "2"}, timeout=30)
    assert records == [("alpha", "", "pypi", "", [])]
    assert result.err_lines == ["Failed to query PyPI: Timeout was reached"] * 2


def test_short_document_at_a_modest_pace_still_arrives(run, index):
    # 40 bytes over 0.4 s: the whole reply comes well inside the window.
    index.route("/pypi/alpha/json", {"trickle": '{"info": {"version": "1.0", "x": 12345}}', "interval_ms": 10})
    records, result = get_info(run, "alpha", env={"TARNWICK_HTTP_TIMEOUT": "3"})
    assert [r[1] for r in records] == ["1.0"]


@pytest.mark.parametrize("setting", ["0", "-1", "abc", "2s", "1.5"])
def test_bad_timeout_setting_is_named_once_and_the_default_applies(run, index, setting):
    index.package("alpha", "1.0", requires=[])
    records, result = get_info(run, "alpha", "alpha", env={"TARNWICK_HTTP_TIMEOUT": setting})
    assert [r[1] for r in records] == ["1.0", "1.0"]
    assert result.err_lines == [f"Ignoring TARNWICK_HTTP_TIMEOUT={setting}: "
                                "not a positive whole number of seconds; using 30"]


def test_truncated_reply_is_a_failed_transfer(run, index):
    index.route("/pypi/alpha/json", {"truncate": '{"info": {"version": "1.0"', "length": 1000})
    records, result = get_info(run, "alpha")
    assert records == [("alpha", "", "pypi", "", [])]
    assert result.err_lines == ["Failed to query PyPI: Transferred a partial file"] * 2


def test_empty_reply_gives_empty_results_silently(run, index):
    index.route("/pypi/alpha/json", {"body": ""})
    records, result = get_info(run, "alpha")
    assert records == [("alpha", "", "pypi", "", [])]
    assert result.err == ""
    assert len(index.paths()) == 2


def test_huge_reply_of_zeros_is_a_parse_error(run, index):
    index.route("/pypi/alpha/json", {"zeros": 50 * 1024 * 1024})
    records, result = get_info(run, "alpha")
    message = ("[json.exception.parse_error.101] parse error at line 1, column 2: syntax error "
               "while parsing value - unexpected number literal; expected end of input")
    assert records == [("alpha", "", "pypi", "", [])]
    assert result.err_lines == [PARSE + message, DEPS + message]


# --- dependency names ---------------------------------------------------------

@pytest.mark.parametrize("requires, names, error", [
    (["alpha"], ["alpha"], None),
    (["alpha>=2.0"], ["alpha"], None),
    (["alpha<4,>=2"], ["alpha"], None),
    (["alpha (>=1.13.3)"], ["alpha"], None),
    (["alpha==1.0"], ["alpha"], None),
    (["alpha; sys_platform == 'win32'"], ["alpha"], None),
    (["alpha!=1.5.7,>=1.5.6"], ["alpha"], None),
    (["alpha~=1.0"], ["alpha"], None),
    (["alpha===1.0"], ["alpha"], None),
    (["alpha[socks]>=2.0"], ["alpha"], None),
    (["cuda-toolkit[cublas]==12.8"], ["cuda-toolkit"], None),
    (["alpha; extra == 'socks'"], [], None),
    (["alpha ; python_version < '3.9' and extra=='test'"], [], None),
    (["alpha; (extra == 'a' or extra == 'b')"], [], None),
    (["alpha-extras>=1"], ["alpha-extras"], None),
    (["extras-helper>=1; python_version >= '3'"], ["extras-helper"], None),
    (["alpha; platform_release == 'extra'"], ["alpha"], None),
    (["alpha; extras == 'x'"], ["alpha"], None),
    ([">=1.0"], [], None),
    (["  alpha"], [], None),
    (["alpha\t>=1"], ["alpha"], None),
    (["alpha@https://host/a.whl"], ["alpha"], None),
    (["alpha @ https://host/extra.whl"], ["alpha"], None),
    (["zope.interface>=5", "typing_extensions"], ["zope.interface", "typing_extensions"], None),
    (["Extra>=1"], ["Extra"], None),
    (["beta<3", "alpha>=1", "beta>=2"], ["beta", "alpha"], None),
    (["Alpha", "alpha", "al_pha", "Alpha>1"], ["Alpha", "alpha", "al_pha"], None),
    ([None, "alpha", None], ["alpha"], None),
    (None, [], None),
    ([], [], None),
    ("solo>=1", ["solo"], None),
    ({"x": "alpha", "y": "beta"}, ["alpha", "beta"], None),
    (["alpha", "beta>=1", 3, "gamma"], ["alpha", "beta"], DEPS + NOT_STRING + "number"),
    (["alpha", ["beta"]], ["alpha"], DEPS + NOT_STRING + "array"),
    (True, [], DEPS + NOT_STRING + "boolean"),
])
def test_dependency_names(run, index, requires, names, error):
    index.package("alpha", "1.0", requires=requires)
    records, result = get_info(run, "alpha")
    assert records == [("alpha", "1.0", "pypi", "", names)]
    assert result.err_lines == ([error] if error else [])


# --- metadata documents -------------------------------------------------------
# Each message is the one nlohmann's full parse of the same text gives.

def parse_error(where, what):
    return f"[json.exception.parse_error.101] parse error at line 1, column {where}: syntax error while parsing {what}"


@pytest.mark.parametrize("body, version, names, errors", [
    # version lookup: info first, top-level version only without info
    ('{"version": "1.0", "releases": {"1.0": [{"version": "9"}]}}', "1.0", [], [NO_DEPENDENCIES]),
    ('{"info": {"requires_dist": []}, "version": "1.0"}', "", [], [NO_VERSION]),
    ('{"info": {"version": "2.0"}, "version": "1.0"}', "2.0", [], [NO_DEPENDENCIES]),
    ('{"info": {"meta": {"version": "9", "requires_dist": ["x"]}}}', "", [], [NO_VERSION, NO_DEPENDENCIES]),
    ('{"requires_dist": ["x"], "info": {"version": "1.0"}}', "1.0", [], [NO_DEPENDENCIES]),
    ('{"info": {"requires_dist": null}, "urls": {"version": "9", "requires_dist": ["x"]}}', "", [], [NO_VERSION]),
    ('{"info": "x", "version": "1.0"}', "", [], [NO_VERSION, NO_DEPENDENCIES]),
    ('{"info": null}', "", [], [NO_VERSION, NO_DEPENDENCIES]),
    ('[{"info": {"version": "1.0"}}]', "", [], [NO_VERSION, NO_DEPENDENCIES]),
    ('"1.0"', "", [], [NO_VERSION, NO_DEPENDENCIES]),
    # duplicate keys: the last one wins
    ('{"info": {"version": "1.0"}, "info": {"version": "2.0", "requires_dist": ["b"]}}', "2.0", ["b"], []),
    ('{"info": {"version": "1.0"}, "info": {"requires_dist": ["a"]}}', "", ["a"], [NO_VERSION]),
    ('{"info": {"version": "1.0", "requires_dist": ["a"], "requires_dist": ["b"], "version": "3"}}',
     "3", ["b"], []),
    ('{"info": {"version": "1.0"}, "info": 5, "version": "2"}', "", [], [NO_VERSION, NO_DEPENDENCIES]),
    # wrong types
    ('{"info": {"version": null, "requires_dist": ["a"]}}', "", ["a"], [PARSE + NOT_STRING + "null"]),
    ('{"info": {"version": 2}}', "", [], [PARSE + NOT_STRING + "number", NO_DEPENDENCIES]),
    ('{"version": {"v": "1"}}', "", [], [PARSE + NOT_STRING + "object", NO_DEPENDENCIES]),
    # invalid JSON, also where only a skipped part is broken
    ('{"info": {"version": "1.0"}} trailing',
     "", [], [parse_error(32, "value - invalid literal; last read: '\"1.0\"}} tra'; expected end of input")]),
    ('{"info": {"version": "1.0", "requires_dist": ["a"]',
     "", [], [parse_error(51, "object - unexpected end of input; expected '}'")]),
    ('<html><body>Not here</body></html>',
     "", [], [parse_error(1, "value - invalid literal; last read: '<'")]),
    ('{"info": {"version": "1.0"}, "releases": {"a": 1,}}',
     "", [], [parse_error(50, "object key - unexpected '}'; expected string literal")]),
    ('{"info": {"version": "1.0"}, "releases": [1e400]}',
     "", [], ["[json.exception.out_of_range.406] number overflow parsing '1e400'"]),
    ('  \n', "", [], ["[json.exception.parse_error.101] parse error at line 2, column 1: syntax error "
                      "while parsing value - unexpected end of input; expected '[', '{', or a literal"]),
])
def test_metadata_documents(run, index, body, version, names, errors):
    index.route("/pypi/alpha/json", {"body": body})
    records, result = get_info(run, "alpha")
    assert records == [("alpha", version, "pypi", "", names)]
    if errors and errors[0].startswith("[json.exception."):
        # Invalid JSON: both lookups report the same library message.
        errors = [PARSE + errors[0], DEPS + errors[0]]
    assert result.err_lines == errors


def test_not_found_reply_reports_both_lookups(run, index):
    records, result = get_info(run, "missing")
    assert records == [("missing", "", "pypi", "", [])]
    assert result.err_lines == [NO_VERSION, NO_DEPENDENCIES]
    assert index.paths() == ["/pypi/missing/json"] * 2


def test_html_error_page_reports_both_lookups(run, index):
    index.route("/pypi/alpha/json", {"html": "<!DOCTYPE html><html><body>503</body></html>", "status": 503})
    records, result = get_info(run, "alpha")
    assert records == [("alpha", "", "pypi", "", [])]
    assert len(result.err_lines) == 2
    assert result.err_lines[0].startswith(PARSE + "[json.exception.parse_error.101]")
    assert result.err_lines[1].startswith(DEPS + "[json.exception.parse_error.101]")


@pytest.mark.skipif(os.environ.get("TARNWICK_SANITIZED") == "1",
                    reason="AddressSanitizer reserves more address space than the limit allows")
def test_running_out_of_memory_in_the_dependency_step(run, index):
    # The first fetch serves a small document and switches the route, so the
    # second fetch brings a reply larger than the child's address-space limit.
    huge = {"/pypi/alpha/json": {"zeros": 200 * 1024 * 1024}, "/pypi/beta/json": {"json": {"info": {"version": "2.0"}}}}
    index.route("/pypi/alpha/json", {"json": {"info": {"version": "1.0", "requires_dist": ["x"]}},
                                     "write_file": {"path": str(index.routes_file), "text": json.dumps(huge)}})
    result = run("""
        import resource, tarnwick_core
        size = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status")
                    if line.startswith("VmSize:"))
        limit = size + 100 * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        wrapper = tarnwick_core.TW_Wrapper()
        p = wrapper.get_info("alpha")
        print([p.name, p.version, p.source, p.installDate, p.dependencies])
        print(wrapper.get_info("beta").version)
    """)
    assert result.returncode == 0, result
    assert result.out_lines == ["['alpha', '1.0', 'pypi', '', []]", "2.0"]
    assert result.err_lines == ["Error retrieving information for packagealpha", "Error finding package version"]
