import json


def test_install_one_package_against_the_fake_index(run, index, workdir):
    index.package("alpha", "2.0.1")
    result = run("""
        import tarnwick_core
        print(tarnwick_core.TW_Wrapper().install_packages(["alpha"]))
    """)
    assert result.out_lines == [
        "Processing package: alpha",
        "tarn.wick file not found, generating a new one",
        "Successfully installed alpha",
        "True",
    ], result
    entries = json.loads((workdir / "tarn.wick").read_text())["packages"]
    assert [(e["name"], e["version"]) for e in entries] == [("alpha", "2.0.1")]
    assert index.names() == ["alpha"] * 5
