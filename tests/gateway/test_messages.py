import importlib
import textwrap

import pytest
from google.protobuf import descriptor_pool, message, symbol_database
from google.protobuf.descriptor import FieldDescriptor as F

from quillon.mod.tradeapi.sdk.protogen import access_pb2, ledger_pb2

SCHEMAS = {
    access_pb2: ("auth.proto", "gateway.auth", {
        "ProtocolConfirmReq": [],
        "ProtocolConfirmRsp": [("protocol_type", F.TYPE_ENUM), ("protocol_content", F.TYPE_STRING),
                               ("compress_type", F.TYPE_INT32), ("encryption_type", F.TYPE_INT32)],
        "ProtocolAuthReq": [("content_pwd", F.TYPE_STRING)],
        "ProtocolAuthRsp": [("code", F.TYPE_INT32), ("message", F.TYPE_STRING)],
        "ClientAuthReq": [(n, F.TYPE_STRING) for n in ("auth_code", "pc_name", "host_name", "local_ip", "version",
                                                      "mac", "bios", "system_info", "disk_no")],
        "ClientAuthRsp": [("code", F.TYPE_INT32), ("message", F.TYPE_STRING), ("socket_id", F.TYPE_UINT64)],
    }),
    ledger_pb2: ("account.proto", "account", {
        "UserAuthReq": [(n, F.TYPE_STRING) for n in ("client_id", "password", "version", "pc_name", "host_name")],
        "UserAuthRsp": [("client_id", F.TYPE_STRING), ("code", F.TYPE_INT32), ("message", F.TYPE_BYTES),
                        ("permission", F.TYPE_STRING), ("last_version", F.TYPE_STRING), ("url", F.TYPE_STRING),
                        ("expiry_date", F.TYPE_STRING), ("client_key", F.TYPE_UINT64)],
    }),
}
BARE_NAMES = {access_pb2: "access_pb2", ledger_pb2: "ledger_pb2"}


@pytest.mark.parametrize("module", list(SCHEMAS), ids=lambda m: m.__name__)
def test_schema_and_registration(module):
    file_name, package, messages = SCHEMAS[module]
    fd = module.DESCRIPTOR
    assert (fd.name, fd.package, fd.syntax) == (file_name, package, "proto3")
    assert list(fd.dependencies) == [] and not fd.services_by_name and not fd.enum_types_by_name
    assert list(fd.message_types_by_name) == list(messages)
    pool = descriptor_pool.Default()
    assert pool.FindFileByName(file_name) is fd
    db = symbol_database.Default()
    for name, fields in messages.items():
        cls = getattr(module, name)
        full = package + "." + name
        # The C++ runtime's metaclass adds its own base beside Message.
        assert cls.__module__ == BARE_NAMES[module] and cls.__bases__[-1] is message.Message
        assert type(cls).__name__ == "GeneratedProtocolMessageType"
        assert cls.DESCRIPTOR is fd.message_types_by_name[name] and cls.DESCRIPTOR.full_name == full
        assert pool.FindMessageTypeByName(full) is cls.DESCRIPTOR and db.GetSymbol(full) is cls
        got = [(f.name, f.number, f.index, f.type, f.label, f.containing_oneof) for f in cls.DESCRIPTOR.fields]
        assert got == [(n, i + 1, i, t, F.LABEL_OPTIONAL, None) for i, (n, t) in enumerate(fields)]
        assert not any(f.has_presence for f in cls.DESCRIPTOR.fields)
    assert importlib.import_module(module.__name__) is module


def test_nested_enumeration():
    rsp = access_pb2.ProtocolConfirmRsp
    enum = rsp.DESCRIPTOR.enum_types_by_name["EncryptionType"]
    assert enum.full_name == "gateway.auth.ProtocolConfirmRsp.EncryptionType"
    assert enum.containing_type is rsp.DESCRIPTOR
    assert rsp.DESCRIPTOR.fields_by_name["protocol_type"].enum_type is enum
    assert rsp.DESCRIPTOR.fields_by_name["encryption_type"].enum_type is None
    assert descriptor_pool.Default().FindEnumTypeByName(enum.full_name) is enum
    assert (rsp.RSA_DES, rsp.RSA_AES) == (0, 1)
    assert rsp.EncryptionType.Name(1) == "RSA_AES" and rsp.EncryptionType.Value("RSA_DES") == 0


MAX64 = 2 ** 64 - 1


@pytest.mark.parametrize("cls, fields, wire", [
    (access_pb2.ProtocolConfirmReq, {}, b""),
    (access_pb2.ProtocolConfirmRsp, {"protocol_type": access_pb2.ProtocolConfirmRsp.RSA_AES}, b"\x08\x01"),
    (access_pb2.ProtocolConfirmRsp, {"protocol_type": access_pb2.ProtocolConfirmRsp.RSA_DES}, b""),
    (access_pb2.ProtocolConfirmRsp, {"protocol_content": "ab", "compress_type": 2, "encryption_type": 3},
     b"\x12\x02ab\x18\x02\x20\x03"),
    (access_pb2.ClientAuthRsp, {"socket_id": MAX64}, b"\x18" + b"\xff" * 9 + b"\x01"),
    (access_pb2.ProtocolAuthRsp, {"code": -1}, b"\x08" + b"\xff" * 9 + b"\x01"),
    (access_pb2.ProtocolAuthRsp, {"message": "认证"}, b"\x12\x06" + "认证".encode()),
    (access_pb2.ClientAuthReq, {"auth_code": "a", "disk_no": "d"}, b"\x0a\x01a\x4a\x01d"),
    (ledger_pb2.UserAuthReq, {"client_id": "", "password": "p"}, b"\x12\x01p"),
    (ledger_pb2.UserAuthRsp, {"client_key": MAX64}, b"\x40" + b"\xff" * 9 + b"\x01"),
    (ledger_pb2.UserAuthRsp, {"code": 1}, b"\x10\x01"),
    (ledger_pb2.UserAuthRsp, {"message": b"\xff\x00"}, b"\x1a\x02\xff\x00"),
])
def test_wire_form_both_ways(cls, fields, wire):
    msg = cls(**fields)
    assert msg.SerializeToString() == wire
    back = cls.FromString(wire)
    assert back == msg and all(getattr(back, k) == v for k, v in fields.items())


@pytest.mark.parametrize("cls", [access_pb2.ProtocolConfirmRsp, access_pb2.ClientAuthReq, access_pb2.ClientAuthRsp,
                                 ledger_pb2.UserAuthReq, ledger_pb2.UserAuthRsp])
def test_unset_fields_read_their_type_default(cls):
    msg = cls.FromString(b"")
    defaults = {F.TYPE_STRING: "", F.TYPE_BYTES: b"", F.TYPE_INT32: 0, F.TYPE_UINT64: 0, F.TYPE_ENUM: 0}
    for f in cls.DESCRIPTOR.fields:
        value = getattr(msg, f.name)
        assert value == defaults[f.type] and type(value) is type(defaults[f.type])


@pytest.mark.parametrize("cls, field, value, error", [
    (access_pb2.ClientAuthRsp, "socket_id", -1, ValueError),
    (ledger_pb2.UserAuthRsp, "client_key", -1, ValueError),
    (ledger_pb2.UserAuthRsp, "client_key", 2 ** 64, ValueError),
    (access_pb2.ProtocolAuthRsp, "code", 2 ** 31, ValueError),
    (ledger_pb2.UserAuthRsp, "message", "text", TypeError),
    (ledger_pb2.UserAuthReq, "password", b"\xff", ValueError),
])
def test_values_refused_on_assignment(cls, field, value, error):
    msg = cls()
    with pytest.raises(error):
        setattr(msg, field, value)
    assert msg.SerializeToString() == b""


def test_pure_python_runtime_builds_the_same_modules(run_python):
    code = textwrap.dedent("""
        from google.protobuf.internal import api_implementation
        from quillon.mod.tradeapi.sdk.protogen import access_pb2, ledger_pb2
        print(api_implementation.Type())
        print(access_pb2.ClientAuthRsp(socket_id=7, message="m").SerializeToString().hex())
        print(ledger_pb2.UserAuthRsp.FromString(bytes.fromhex("1001")).code, access_pb2.ProtocolConfirmRsp.RSA_AES)
    """)
    out = run_python(code, env={"PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION": "python"}).stdout.split()
    assert out == ["python", access_pb2.ClientAuthRsp(socket_id=7, message="m").SerializeToString().hex(), "1", "1"]
