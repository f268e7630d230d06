import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from simulator import Simulator, find_library  # noqa: E402

# The package from this source tree unless an installed one is asked for.
if not os.environ.get("PKMIFARE232_TEST_INSTALLED"):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Absolute: the loader tests run child interpreters in another folder.
os.environ["PKMIFARE232_LIBRARY"] = os.path.abspath(find_library())

import pkmifare232  # noqa: E402


@pytest.fixture(scope="module")
def sim(request, tmp_path_factory):
    """One simulator per test module, on port 1 of a folder of its own, with
    the module's SIM_ARGS (extra simulator options) if it has them."""
    folder = tmp_path_factory.mktemp("ports")
    with Simulator(folder / "dir", 1, *getattr(request.module, "SIM_ARGS", ())) as s:
        fresh = folder / "fresh.bin"
        s.command(f"card save {fresh}")
        s.fresh_card = fresh
        os.environ["PKMIFARE232_PORT_DIR"] = s.port_dir
        yield s
        os.environ.pop("PKMIFARE232_PORT_DIR", None)


@pytest.fixture
def reader(sim):
    """A Reader on the simulator, with a factory-fresh card and no fault."""
    sim.command(f"card load {sim.fresh_card}")
    sim.command("card insert")
    sim.command("fault none")
    with pkmifare232.Reader(port=sim.port) as r:
        yield r
