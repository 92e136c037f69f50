import enum

import pytest

from quillon.mod.tradeapi.sdk.common import enums

TABLES = {
    "CompressType": ["Normal", "Snappy", "Zip", "LZ"],
    "ProtocolType": ["Json", "Protobuf", "Binary"],
    "EncryptionType": ["Normal", "Base64", "RsaBase64", "DesBase64", "AesBase64"],
    "PacketType": ["NONE", "ProtocolConfirm", "ProtocolAuth", "Auth", "Login", "Logout", "Heartbeat",
                   "Request", "Response", "Push", "Notice", "Upload", "kill"],
}


@pytest.mark.parametrize("name", sorted(TABLES))
def test_members_in_order_with_their_values(name):
    cls = getattr(enums, name)
    assert issubclass(cls, enum.Enum) and not issubclass(cls, int)
    assert cls.__module__ == "quillon.mod.tradeapi.sdk.common.enums"
    assert [(m.name, m.value) for m in cls] == [(n, i) for i, n in enumerate(TABLES[name])]
    for member in cls:
        assert cls(member.value) is member and cls[member.name] is member


@pytest.mark.parametrize("cls, bad_value", [(enums.CompressType, 4), (enums.PacketType, 13),
                                            (enums.EncryptionType, -1), (enums.ProtocolType, "0")])
def test_value_without_member(cls, bad_value):
    with pytest.raises(ValueError):
        cls(bad_value)


@pytest.mark.parametrize("cls, bad_name", [(enums.CompressType, "Gzip"), (enums.CompressType, "LZ4"),
                                           (enums.PacketType, "None"), (enums.PacketType, "Kill")])
def test_name_without_member(cls, bad_name):
    with pytest.raises(KeyError):
        cls[bad_name]


def test_members_are_not_integers_nor_each_other():
    normal = enums.CompressType.Normal
    assert normal != 0 and normal != enums.EncryptionType.Normal
    assert normal.value == enums.EncryptionType.Normal.value == 0
    assert {normal: "x"}.get(0) is None
    assert enums.CompressType(2) is enums.CompressType.Zip
    assert enums.EncryptionType.AesBase64.value == 4 and enums.ProtocolType.Binary.value == 2
    assert enums.PacketType(12) is enums.PacketType.kill
