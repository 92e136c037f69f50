import gzip
import textwrap

import lz4.frame
import pytest
import snappy

from quillon.mod.tradeapi.sdk.common import compress
from quillon.mod.tradeapi.sdk.common.enums import CompressType

GZIP_MAGIC = b"\x1f\x8b"
LZ4_MAGIC = b"\x04\x22\x4d\x18"


def test_registry_and_factory():
    assert list(compress.support_compress.items()) == [
        (CompressType.Normal, compress.NoneCompress), (CompressType.Snappy, compress.SnappyCompress),
        (CompressType.Zip, compress.GzipCompress), (CompressType.LZ, compress.Lz4Compress)]
    for member, codec in compress.support_compress.items():
        assert compress.compress_facory(member) is codec
    assert issubclass(compress.SnappyCompress, compress.NoneCompress)
    assert compress.GzipCompress.__bases__ == (object,) and compress.Lz4Compress.__bases__ == (object,)
    for key in (1, 0, "Snappy", None):
        with pytest.raises(KeyError) as info:
            compress.compress_facory(key)
        assert info.value.args == (key,)


@pytest.mark.parametrize("data, encoding, expected", [
    ("abc", "utf-8", b"abc"), ("中", "utf-8", "中".encode("utf-8")), ("中", "gbk", "中".encode("gbk")),
    (b"\x00\xff", "utf-8", b"\x00\xff"), (None, "utf-8", None)])
def test_pass_through_compress(data, encoding, expected):
    assert compress.NoneCompress.compress(data, encoding) == expected
    assert compress.compress_facory(CompressType.Normal).compress(data, encoding=encoding) == expected


@pytest.mark.parametrize("decoding, expected", [("utf-8", "中文"), (None, "中文".encode()), ("", "中文".encode())])
def test_pass_through_uncompress(decoding, expected):
    assert compress.NoneCompress.uncompress("中文".encode(), decoding) == expected


@pytest.mark.parametrize("codec, magic, decompress", [
    (compress.GzipCompress, GZIP_MAGIC, gzip.decompress),
    (compress.Lz4Compress, LZ4_MAGIC, lz4.frame.decompress),
    (compress.SnappyCompress, b"", snappy.uncompress)])
@pytest.mark.parametrize("data", [b"payload " * 50, bytes(range(256)), "行情数据" * 20])
def test_codecs_write_their_library_format(codec, magic, decompress, data):
    packed = codec.compress(data)
    raw = data.encode("utf-8") if isinstance(data, str) else data
    assert isinstance(packed, bytes) and packed.startswith(magic) and packed != raw
    assert decompress(packed) == raw
    assert codec.uncompress(packed) == raw


@pytest.mark.parametrize("codec", [compress.GzipCompress, compress.Lz4Compress])
def test_gzip_and_lz4_decoding_and_empty_input(codec):
    text = "委托成交回报"
    assert codec.uncompress(codec.compress(text, "gbk"), "gbk") == text
    assert codec.uncompress(codec.compress(text, encoding="gbk")) == text.encode("gbk")
    for empty in (b"", ""):
        packed = codec.compress(empty)
        assert packed and codec.uncompress(packed) == b""


def test_snappy_passes_empty_data_and_ignores_its_second_parameter():
    for empty in (b"", "", None):
        assert compress.SnappyCompress.compress(empty) is empty
        assert compress.SnappyCompress.uncompress(empty) is empty
    packed = compress.SnappyCompress.compress("abc", "gbk")
    assert compress.SnappyCompress.uncompress(packed, "utf-8") == b"abc"
    assert compress.SnappyCompress.uncompress(packed, encoding="ascii") == b"abc"


@pytest.mark.parametrize("codec, error", [
    (compress.GzipCompress, gzip.BadGzipFile), (compress.Lz4Compress, RuntimeError),
    (compress.SnappyCompress, snappy.UncompressError)])
def test_foreign_data_raises_the_library_error(codec, error):
    with pytest.raises(error):
        codec.uncompress(b"this is not compressed at all")


def test_text_the_encoding_cannot_hold():
    with pytest.raises(UnicodeEncodeError):
        compress.GzipCompress.compress("€", "ascii")
    with pytest.raises(UnicodeDecodeError):
        compress.NoneCompress.uncompress(b"\xff\xfe", "utf-8")


@pytest.mark.parametrize("missing, keys, absent", [
    (["snappy"], ["Normal", "Zip", "LZ"], ["SnappyCompress"]),
    (["lz4"], ["Normal", "Snappy", "Zip"], ["Lz4Compress"]),
    (["lz4.frame"], ["Normal", "Snappy", "Zip"], ["Lz4Compress"]),
    (["snappy", "lz4"], ["Normal", "Zip"], ["SnappyCompress", "Lz4Compress"])])
def test_missing_optional_library(run_python, missing, keys, absent):
    code = textwrap.dedent("""
        import sys
        for name in %r:
            sys.modules[name] = None
        from quillon.mod.tradeapi.sdk.common import compress
        from quillon.mod.tradeapi.sdk.common.enums import CompressType
        print([m.name for m in compress.support_compress])
        print([n for n in %r if hasattr(compress, n)])
        for name in %r:
            try:
                compress.compress_facory(CompressType[name])
            except KeyError:
                print("KeyError", name)
    """) % (missing, absent, ["Snappy", "LZ"])
    out = run_python(code).stdout.splitlines()
    assert out[0] == repr(keys) and out[1] == "[]"
    assert sorted(out[2:]) == sorted("KeyError " + n for n in ["Snappy", "LZ"] if n not in keys)


def test_other_import_failures_fail_the_module(run_python):
    code = textwrap.dedent("""
        import sys
        class Broken(object):
            def find_spec(self, name, path=None, target=None):
                if name == "snappy":
                    raise RuntimeError("broken library")
        sys.modules.pop("snappy", None)
        sys.meta_path.insert(0, Broken())
        try:
            import quillon.mod.tradeapi.sdk.common.compress
        except RuntimeError as e:
            print("failed:", repr(e), "quillon.mod.tradeapi.sdk.common.compress" in sys.modules)
    """)
    assert run_python(code).stdout.strip() == "failed: RuntimeError('broken library') False"
