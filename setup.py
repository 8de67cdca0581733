"""pip install . : builds the core library and the stable-ABI _quarn module
with CMake, then installs the module beside the public package `quarn`."""

import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.path.join(ROOT, "build-pip")
        subprocess.check_call([
            "cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
            "-DQUARN_TESTS=OFF", f"-DPython3_EXECUTABLE={sys.executable}",
        ])
        subprocess.check_call(["cmake", "--build", build_dir, "--target", "_quarn", "-j", str(os.cpu_count() or 2)])
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(build_dir, "python", "_quarn.abi3.so"), target)


setup(
    name="quarn",
    version="1.3.0",
    description="LLM inference on the CPU from GGUF files",
    package_dir={"": "python"},
    packages=["quarn"],
    package_data={"quarn": ["*.pyi", "py.typed", "models/*.gguf"]},
    ext_modules=[Extension("_quarn", sources=[], py_limited_api=True)],
    cmdclass={"build_ext": CMakeBuild},
    options={"bdist_wheel": {"py_limited_api": "cp39"}},
    python_requires=">=3.9",
)
