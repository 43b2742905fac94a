"""A throwaway tree of small files for the checks' own tests."""
import contextlib
import os
import tempfile


@contextlib.contextmanager
def fixture_tree(files, prefix="gt-tree-"):
    """Yields the root of a temporary tree holding `files` ({path: text})."""
    with tempfile.TemporaryDirectory(prefix=prefix) as root:
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        yield root
