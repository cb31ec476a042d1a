"""Proves that no layer can include a layer above it: for each layer, a probe file compiled with the
flags of one of that layer's own sources includes a header of every other layer. Headers of the
layers below must compile; headers of the layers above (or beside) must not be found."""

import json
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ["QO_BUILD_DIR"]
SOURCE = os.environ["QO_SOURCE_DIR"]

# A header of each layer.
HEADER = {
    "base": "base/log.h",
    "launcher": "launcher/clone.h",
    "codec": "sandbox-grpc/codec.h",
    "mounts": "mounts/mount.h",
    "cgroups": "cgroups/cgroup.h",
    "network": "network/host_network.h",
    "dns": "dns/forwarder.h",
    "sandbox": "sandbox/runner.h",
    "daemon": "daemon/service.h",
}
# Each layer, one of its sources, and the layers it may use. The network is set up without the DNS
# forwarder, which the sandbox library starts beside it.
LAYERS = {
    "base": ("base/text.cpp", []),
    "launcher": ("launcher/clone.cpp", ["base"]),
    "codec": ("sandbox-grpc/codec.cpp", ["base"]),
    "mounts": ("mounts/mount.cpp", ["base"]),
    "cgroups": ("cgroups/cgroup.cpp", ["base", "launcher", "mounts"]),
    "network": ("network/host_network.cpp", ["base", "launcher", "mounts"]),
    "dns": ("dns/forwarder.cpp", ["base", "network"]),
    "sandbox": ("sandbox/runner.cpp",
                ["base", "launcher", "mounts", "cgroups", "network", "dns"]),
    "daemon": ("daemon/service.cpp",
               ["base", "launcher", "codec", "mounts", "cgroups", "network", "dns", "sandbox"]),
}


def compile_command(source):
    with open(os.path.join(BUILD, "compile_commands.json")) as f:
        for entry in json.load(f):
            if os.path.realpath(entry["file"]) == os.path.realpath(os.path.join(SOURCE, source)):
                return entry
    raise AssertionError(f"no compile command for {source}")


def compiles(entry, header):
    with tempfile.TemporaryDirectory() as scratch:
        probe = os.path.join(scratch, "probe.cpp")
        with open(probe, "w") as f:
            f.write(f'#include "{header}"\n')
        words = shlex.split(entry["command"])
        out = words.index("-o")
        words[out + 1] = os.path.join(scratch, "probe.i")
        words[words.index("-c") + 1] = probe
        # Preprocessing alone settles what an include finds.
        result = subprocess.run(words + ["-E"], cwd=entry["directory"],
                                capture_output=True, text=True)
        return result.returncode == 0, result.stderr


class Layers(unittest.TestCase):
    def test_each_layer_sees_only_the_layers_below(self):
        for layer, (source, below) in LAYERS.items():
            entry = compile_command(source)
            for other, header in HEADER.items():
                if other == layer:
                    continue
                with self.subTest(layer=layer, header=header):
                    ok, errors = compiles(entry, header)
                    if other in below:
                        self.assertTrue(ok, errors)
                    else:
                        self.assertFalse(ok)
                        self.assertIn(f"{header}: No such file or directory", errors)


if __name__ == "__main__":
    unittest.main()
