"""The user documentation in docs/ stays true: its examples run as written,
the API reference matches the module, and every section a docstring or
message cites exists in the KIVOL guide."""

import importlib.util
import pathlib
import re

import pytest

from doc_examples import ROOT, python_blocks, run_block

DOCS = ROOT / "docs"
EXAMPLES = [(path, i) for path in sorted(DOCS.glob("*.md")) for i in range(len(python_blocks(path)))]


@pytest.mark.parametrize("path,index", EXAMPLES, ids=[f"{p.name}-{i}" for p, i in EXAMPLES])
def test_docs_example(path, index, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    run_block(path, index)


def test_every_guide_has_examples():
    guides = {"language.md", "active.md", "kivob.md", "kivol.md"}
    assert guides <= {p.name for p, _ in EXAMPLES}


def test_api_reference_is_up_to_date():
    spec = importlib.util.spec_from_file_location("gen_api", DOCS / "gen_api.py")
    gen_api = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(gen_api)
    assert (DOCS / "api.md").read_text(encoding="utf-8") == gen_api.render(), (
        "docs/api.md is out of date: run docs/gen_api.py with the built module")


def cited_sections(text: str) -> set[str]:
    """Every "§N.M" of a text; a range "§4–§10" cites both of its ends. C++
    sources spell the sign as the escape "\\xC2\\xA7" ending one string
    literal, the number starting the next."""
    text = re.sub(r'\\xC2\\xA7"\s*"', "§", text)
    return set(re.findall(r"§(\d+(?:\.\d+)*)", text))


def test_every_cited_kivol_section_exists():
    anchors = set(re.findall(r'<a id="s(\d+(?:\.\d+)*)"></a>', (DOCS / "kivol.md").read_text(encoding="utf-8")))
    roots = [ROOT / "bindings" / "python", ROOT / "core" / "src" / "kivol", ROOT / "core" / "include" / "kivo" / "kivol"]
    sources = [p for root in roots for p in root.rglob("*") if p.suffix in (".cpp", ".hpp", ".pyi")]
    cited = {}
    for path in sources:
        for section in cited_sections(path.read_text(encoding="utf-8")):
            cited.setdefault(section, path.relative_to(ROOT))
    assert cited, "no citations found: the source paths above are wrong"
    missing = {s: str(p) for s, p in cited.items() if s not in anchors}
    assert not missing, f"sections cited but absent from docs/kivol.md: {missing}"


def anchors_of(path: pathlib.Path) -> set[str]:
    """The link targets a Markdown file offers: explicit ids and the slugs
    that headings get (lower case, punctuation dropped, spaces to hyphens)."""
    text = path.read_text(encoding="utf-8")
    slugs = {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-")
             for h in re.findall(r"^#+ (.*)$", text, re.M)}
    return slugs | set(re.findall(r'<a id="([^"]+)"></a>', text))


def test_links_between_documents_resolve():
    pages = [ROOT / "README.md", ROOT / "CONTRIBUTING.md", *sorted(DOCS.glob("*.md"))]
    broken = []
    for page in pages:
        text = re.sub(r"```.*?```", "", page.read_text(encoding="utf-8"), flags=re.S)
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if "://" in target:
                continue
            file, _, anchor = target.partition("#")
            dest = (page.parent / file).resolve() if file else page
            if not dest.exists() or (anchor and dest.suffix == ".md" and anchor not in anchors_of(dest)):
                broken.append(f"{page.name}: {target}")
    assert not broken, broken
