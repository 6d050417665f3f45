"""Key/value cache conversion: the 8-bit form and its widened window, the 4-bit Hadamard form with
its scales (bit for bit against a reference of the encoding steps), the whole-matrix 4-bit
conversions, window checks and messages."""
import pytest
import torch

import ref_dense as ref

H = torch.float16
U8 = torch.uint8


def halves(*shape, seed=0, scale=2.0):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(*shape, generator=g) * scale).half()


# ---- 8-bit form ----------------------------------------------------------------------------------
def test_fp8_known_values(ext):
    x = torch.zeros(1, 1, 1, 8, dtype=H)
    x[0, 0, 0, :3] = torch.tensor([1.5, 1.25, 1.1]).half()
    c = torch.zeros(1, 1, 1, 8, dtype=U8)
    ext.fp16_to_fp8(x, c, 1, 0, 1)
    assert c.flatten()[:3].tolist() == [0x3E, 0x3D, 0x3C]
    back = torch.zeros_like(x)
    ext.fp8_to_fp16(c, back, 1, 0, 1)
    assert back.flatten()[:3].tolist() == [1.5, 1.25, 1.0]  # 1.1 truncates to 1.0


def test_fp8_window_matches_reference(ext):
    # (batch 3, 10 positions, 4 heads, 8 values): convert positions 2..6 of the first two entries.
    x = halves(3, 10, 4, 8, seed=1, scale=100.0)
    x[0, 3, 0, :4] = torch.tensor([float("inf"), float("-inf"), -0.0, 6e-8])
    c = torch.full(x.shape, 0xAA, dtype=U8)
    ext.fp16_to_fp8(x, c, 2, 2, 5)
    want = torch.full(x.shape, 0xAA, dtype=U8)
    want[:2, 2:7] = ref.fp8_encode(x[:2, 2:7])
    assert torch.equal(c, want)

    back = torch.full(x.shape, 7.0, dtype=H)
    ext.fp8_to_fp16(c, back, 2, 2, 5)
    expect = torch.full(x.shape, 7.0, dtype=H)
    expect[:2, 2:7] = ref.fp8_decode(want[:2, 2:7])
    assert torch.equal(back.view(torch.int16), expect.view(torch.int16))


def test_fp8_window_rounds_out_to_whole_units(ext):
    # tsize 3, offset 1, width 2: elements 3..8 are the window, the units from 0 to 16 are converted
    # (elements 0..2 and 9..15 around it too), in every batch entry.
    x = halves(2, 6, 1, 3, seed=2)
    c = torch.zeros(x.shape, dtype=U8)
    ext.fp16_to_fp8(x, c, 2, 1, 2)
    flat_x, flat_c = x.reshape(2, 18), c.reshape(2, 18)
    assert torch.equal(flat_c[:, :16], ref.fp8_encode(flat_x[:, :16]))
    assert (flat_c[:, 16:] == 0).all()

    out = torch.full(x.shape, -3.0, dtype=H).reshape(2, 18)
    ext.fp8_to_fp16(c, out.view(x.shape), 2, 1, 2)
    assert torch.equal(out[:, :16], ref.fp8_decode(flat_c[:, :16]))
    assert (out[:, 16:] == -3.0).all()


def test_fp8_odd_alignment_of_entries(ext):
    # stride 15 (5 positions of 3): the second entry's units start at an odd address; its last unit
    # reaches into the third entry, which is converted there too.
    x = halves(3, 5, 3, 1, seed=3)
    c = torch.zeros(x.shape, dtype=U8)
    ext.fp16_to_fp8(x, c, 2, 0, 5)
    flat_x, flat_c = x.reshape(-1), c.reshape(-1)
    assert torch.equal(flat_c[:31], ref.fp8_encode(flat_x[:31]))
    assert (flat_c[31:] == 0).all()


# ---- 4-bit form ----------------------------------------------------------------------------------
def q4_reference(values, packed, scales, batch_size, offset, width):
    """Expected packed bytes and scales after converting the window, from the given initial ones."""
    b, p = values.shape[0], values.shape[1]
    tsize = values.shape[2] * values.shape[3]
    packed = packed.clone().reshape(-1)
    scales = scales.clone().reshape(-1)
    flat = values.reshape(-1)
    n = width * tsize // 256 * 256
    for e in range(batch_size):
        start = e * p * tsize + offset * tsize
        code, sc = ref.q4_encode_flat(flat[start:start + n])
        packed[start // 2:(start + n) // 2] = code
        scales[start // 32:(start + n) // 32] = sc
    return packed, scales


def q4_cache(batch, positions, heads, head_dim, seed):
    k = halves(batch, positions, heads, head_dim, seed=seed)
    v = halves(batch, positions, heads, head_dim, seed=seed + 1, scale=0.3)
    n = k.numel()
    out = {
        "k_out": torch.full((batch, positions, heads, head_dim // 2), 0x5A, dtype=U8),
        "v_out": torch.full((batch, positions, heads, head_dim // 2), 0x5A, dtype=U8),
        "k_scales": torch.full((n // 32,), -9.0, dtype=H),
        "v_scales": torch.full((n // 32,), -9.0, dtype=H),
    }
    return k, v, out


@pytest.mark.parametrize(
    "shape,batch_size,offset,width",
    [
        ((2, 6, 2, 64), 2, 2, 2),  # tsize 128: one block of 256 values per two positions
        ((3, 4, 8, 128), 2, 1, 1),  # tsize 1024: four blocks per position, 32 scales each
        ((1, 8, 1, 32), 1, 1, 5),  # tsize 32: a window of 160 values converts none (< 256)
        ((1, 20, 1, 32), 1, 3, 16),  # tsize 32, 512 values, start offset 96: aligned to 32 only
    ],
)
def test_q4_kv_bit_identical_to_reference(ext, shape, batch_size, offset, width):
    k, v, o = q4_cache(*shape, seed=sum(shape))
    ext.fp16_to_q4_kv(k, o["k_out"], o["k_scales"], v, o["v_out"], o["v_scales"], batch_size, offset, width)
    for x, out, sc in ((k, "k_out", "k_scales"), (v, "v_out", "v_scales")):
        want_p, want_s = q4_reference(x, torch.full_like(o[out], 0x5A), torch.full_like(o[sc], -9.0), batch_size,
                                      offset, width)
        assert torch.equal(o[out].reshape(-1), want_p)
        assert torch.equal(o[sc].view(torch.int16), want_s.view(torch.int16))

    # Expansion of the same window.
    k_back = torch.full_like(k, 5.0)
    v_back = torch.full_like(v, 5.0)
    ext.q4_to_fp16_kv(o["k_out"], k_back, o["k_scales"], o["v_out"], v_back, o["v_scales"], batch_size, offset,
                      width)
    tsize = shape[2] * shape[3]
    n = width * tsize // 256 * 256
    for packed, sc, back in ((o["k_out"], o["k_scales"], k_back), (o["v_out"], o["v_scales"], v_back)):
        want = torch.full_like(back, 5.0).reshape(-1)
        for e in range(batch_size):
            start = e * shape[1] * tsize + offset * tsize
            want[start:start + n] = ref.q4_decode_flat(packed.reshape(-1)[start // 2:(start + n) // 2],
                                                       sc[start // 32:(start + n) // 32])
        assert torch.equal(back.reshape(-1).view(torch.int16), want.view(torch.int16))


def test_q4_round_trip_is_close(ext):
    # The rotation spreads each group's error over its span. Codes rounded to the nearest step give
    # a relative error of 0.093-0.100 over seeds 5..14; codes truncated (a floor, biased by half a
    # step) give 0.17-0.18.
    k, v, o = q4_cache(1, 4, 2, 128, seed=9)
    ext.fp16_to_q4_kv(k, o["k_out"], o["k_scales"], v, o["v_out"], o["v_scales"], 1, 0, 4)
    back = torch.empty_like(k)
    ext.q4_to_fp16_kv(o["k_out"], back, o["k_scales"], o["v_out"], torch.empty_like(v), o["v_scales"], 1, 0, 4)
    rms = (back.float() - k.float()).pow(2).mean().sqrt().item()
    assert rms < 0.12 * k.float().pow(2).mean().sqrt().item()


@pytest.mark.parametrize("fill,decoded,scale0,codes", [
    (1.0, 0.875, 4.0, None),  # a[0] = b[0] = 32 -> codes 15, 28 before the inverse rotation
    (-1.0, -1.0, 4.0, None),  # a[0] = b[0] = -32 = -m -> code 0, -32 before the inverse rotation
    (0.0, 0.0, 0.0, 0),  # 0 / 0 is NaN -> code 0, scale 0, decoded (0 - 8) * 0 = 0
])
def test_q4_constant_spans(ext, fill, decoded, scale0, codes):
    x = torch.full((256,), fill, dtype=H)
    out = torch.zeros(128, dtype=U8)
    scales = torch.full((8,), 3.0, dtype=H)
    ext.matrix_fp16_to_q4(x, out, scales)
    if fill:
        # bytes of each span: t = 0 holds both codes of a[0], b[0] (15 for +m, 0 for -m), t = 1..15
        # hold 8 | 8 << 4 (group 0: 0 / m * 8 + 8.5 rounds to 8); the second group is all zero: code 0
        span = [0xFF if fill > 0 else 0x00] + [0x88] * 15 + [0x00] * 16
        assert out.tolist() == span * 4
        assert scales.tolist() == [4.0, 0.0] * 4
    else:
        assert (out == codes).all()
        assert (scales == scale0).all()
    back = torch.full((256,), 9.0, dtype=H)
    ext.matrix_q4_to_fp16(out, scales, back)
    assert (back == decoded).all()


def test_matrix_q4_bit_identical_and_remainder_untouched(ext):
    x = halves(600, seed=4)  # two blocks of 256; the last 88 values are not converted
    out = torch.full((300,), 0x33, dtype=U8)
    scales = torch.full((18,), -1.0, dtype=H)
    ext.matrix_fp16_to_q4(x, out, scales)
    want_p, want_s = ref.q4_encode_flat(x[:512])
    assert torch.equal(out[:256], want_p) and (out[256:] == 0x33).all()
    assert torch.equal(scales[:16], want_s) and (scales[16:] == -1.0).all()
    back = torch.full((600,), 2.0, dtype=H)
    ext.matrix_q4_to_fp16(out, scales, back)
    assert torch.equal(back[:512].view(torch.int16), ref.q4_decode_flat(want_p, want_s).view(torch.int16))
    assert (back[512:] == 2.0).all()


# ---- checks --------------------------------------------------------------------------------------
def z(*shape, dtype=H):
    return torch.zeros(*shape, dtype=dtype)


@pytest.mark.parametrize(
    "fn,args,message",
    [
        ("fp16_to_fp8", (z(1, 4, 2, 8, dtype=torch.float), z(1, 4, 2, 8, dtype=U8), 1, 0, 1),
         "in_tensor is incorrect datatype, must be kHalf"),
        ("fp16_to_fp8", (z(1, 4, 2, 8), z(1, 4, 2, 8, dtype=torch.int8), 1, 0, 1),
         "out_tensor is incorrect datatype, must be kUInt8"),
        ("fp16_to_fp8", (z(1, 4, 2, 8), z(1, 4, 2, 4, dtype=U8), 1, 0, 1),
         "in_tensor and out_tensor have incompatible shapes"),
        ("fp8_to_fp16", (z(1, 4, 2, 8), z(1, 4, 2, 8), 1, 0, 1), "in_tensor is incorrect datatype, must be kUInt8"),
        ("fp8_to_fp16", (z(1, 4, 2, 8, dtype=U8), z(1, 4, 2, 8, dtype=U8), 1, 0, 1),
         "out_tensor is incorrect datatype, must be kHalf"),
        ("fp8_to_fp16", (z(1, 4, 2, 8, dtype=U8), z(2, 4, 2, 8), 1, 0, 1),
         "in_tensor and out_tensor have incompatible shapes"),
        # windows outside the tensors
        ("fp16_to_fp8", (z(2, 4, 2, 8), z(2, 4, 2, 8, dtype=U8), 1, 3, 2), "fp16_to_fp8: positions [3, 5) are outside"),
        ("fp16_to_fp8", (z(2, 4, 2, 8), z(2, 4, 2, 8, dtype=U8), 3, 0, 1), "fp16_to_fp8: batch_size 3 is outside"),
        ("fp16_to_fp8", (z(2, 4, 2, 8), z(2, 4, 2, 8, dtype=U8), 1, -1, 1), "fp16_to_fp8: positions [-1, 0)"),
        ("fp8_to_fp16", (z(2, 4, 2, 8, dtype=U8), z(2, 4, 2, 8), 2, 0, 5), "fp8_to_fp16: positions [0, 5) are outside"),
        # tsize 3, 5 positions: position 4 is the last three values, but its unit of 8 reaches past the end
        ("fp16_to_fp8", (z(1, 5, 1, 3), z(1, 5, 1, 3, dtype=U8), 1, 4, 1),
         "fp16_to_fp8: the window rounded out to whole units of 8 values reaches past the end"),
        ("fp16_to_fp8", (z(1, 4, 2, 8, 1), z(1, 4, 2, 8, 1, dtype=U8), 1, 0, 1),
         "fp16_to_fp8: in_tensor must be 4-dimensional"),
    ],
)
def test_fp8_errors(ext, fn, args, message):
    out = args[1]
    before = out.clone()
    with pytest.raises(RuntimeError) as e:
        getattr(ext, fn)(*args)
    assert str(e.value).startswith(message), str(e.value)
    assert torch.equal(out, before)


def kv(k_in=None, k_out=None, k_scales=None, v_in=None, v_out=None, v_scales=None, window=(1, 0, 2),
       expand=False):
    """Valid arguments of fp16_to_q4_kv (or q4_to_fp16_kv) with some replaced."""
    half_shape, q_shape = (2, 4, 2, 64), (2, 4, 2, 32)
    if not expand:
        args = [z(*half_shape), z(*q_shape, dtype=U8), z(32), z(*half_shape), z(*q_shape, dtype=U8), z(32)]
    else:
        args = [z(*q_shape, dtype=U8), z(*half_shape), z(32), z(*q_shape, dtype=U8), z(*half_shape), z(32)]
    for i, t in enumerate((k_in, k_out, k_scales, v_in, v_out, v_scales)):
        if t is not None:
            args[i] = t
    return args + list(window)


@pytest.mark.parametrize(
    "fn,args,message",
    [
        ("fp16_to_q4_kv", kv(k_in=z(2, 4, 2, 64, dtype=torch.float)), "k_in is incorrect datatype, must be kHalf"),
        ("fp16_to_q4_kv", kv(k_out=z(2, 4, 2, 32)), "k_out is incorrect datatype, must be kUInt8"),
        ("fp16_to_q4_kv", kv(k_out=z(2, 4, 2, 64, dtype=U8)), "k_in and k_out have incompatible shapes"),
        ("fp16_to_q4_kv", kv(k_out=z(2, 4, 3, 32, dtype=U8)), "k_in and k_out have incompatible shapes"),
        ("fp16_to_q4_kv", kv(v_out=z(2, 4, 2, 16, dtype=U8)), "v_in and v_out have incompatible shapes"),
        ("fp16_to_q4_kv", kv(v_in=z(2, 4, 1, 128), v_out=z(2, 4, 1, 64, dtype=U8)),
         "k_in and v_in have incompatible shapes"),
        ("fp16_to_q4_kv", kv(v_in=z(2, 4, 2, 64, dtype=torch.int16)), "v_in is incorrect datatype, must be kHalf"),
        ("fp16_to_q4_kv", kv(v_scales=z(32, dtype=torch.float)), "v_scales is incorrect datatype, must be kHalf"),
        ("fp16_to_q4_kv", kv(window=(1, 3, 2)), "fp16_to_q4_kv: positions [3, 5) are outside"),
        ("fp16_to_q4_kv", kv(window=(3, 0, 2)), "fp16_to_q4_kv: batch_size 3 is outside"),
        ("fp16_to_q4_kv", kv(k_scales=z(7), window=(1, 0, 2)), "fp16_to_q4_kv: k_scales holds 7 scales"),
        ("fp16_to_q4_kv", kv(v_scales=z(31), window=(2, 2, 2)), "fp16_to_q4_kv: v_scales holds 31 scales"),
        ("q4_to_fp16_kv", kv(k_in=z(2, 4, 2, 32), expand=True), "k_in is incorrect datatype, must be kUInt8"),
        ("q4_to_fp16_kv", kv(k_out=z(2, 4, 2, 64, dtype=U8), expand=True), "k_out is incorrect datatype, must be kHalf"),
        # k_out last dimension 128 needs k_in 64
        ("q4_to_fp16_kv", kv(k_in=z(2, 4, 2, 64, dtype=U8), k_out=z(2, 4, 2, 64), expand=True),
         "k_out and k_in have incompatible shapes"),
        ("q4_to_fp16_kv", kv(v_in=z(2, 4, 2, 16, dtype=U8), expand=True), "v_out and v_in have incompatible shapes"),
        ("q4_to_fp16_kv", kv(v_in=z(2, 5, 2, 32, dtype=U8), v_out=z(2, 5, 2, 64), expand=True),
         "k_in and v_in have incompatible shapes"),
        ("q4_to_fp16_kv", kv(window=(1, 1, 4), expand=True), "q4_to_fp16_kv: positions [1, 5) are outside"),
        ("q4_to_fp16_kv", kv(k_scales=z(3), expand=True), "q4_to_fp16_kv: k_scales holds 3 scales"),
        ("matrix_fp16_to_q4", [z(512), z(100, dtype=U8), z(16)], "matrix_fp16_to_q4: tensor size mismatch"),
        ("matrix_fp16_to_q4", [z(512, dtype=torch.float), z(256, dtype=U8), z(16)],
         "in is incorrect datatype, must be kHalf"),
        ("matrix_fp16_to_q4", [z(512), z(256, dtype=torch.int8), z(16)], "out is incorrect datatype, must be kByte"),
        ("matrix_fp16_to_q4", [z(512), z(256, dtype=U8), z(15)], "matrix_fp16_to_q4: scales holds 15 scales"),
        # the size check comes before the type checks
        ("matrix_q4_to_fp16", [z(64, dtype=torch.float), z(16), z(100, dtype=torch.float)],
         "matrix_q4_to_fp16: tensor size mismatch"),
        ("matrix_q4_to_fp16", [z(64, dtype=torch.int8), z(16), z(128)], "in is incorrect datatype, must be kByte"),
        ("matrix_q4_to_fp16", [z(64, dtype=U8), z(16), z(128, dtype=torch.float)],
         "out is incorrect datatype, must be kHalf"),
        ("matrix_q4_to_fp16", [z(256, dtype=U8), z(4, dtype=torch.float), z(512)],
         "scales is incorrect datatype, must be kHalf"),
    ],
)
def test_q4_errors(ext, fn, args, message):
    tensors = [a for a in args if isinstance(a, torch.Tensor)]
    before = [t.clone() for t in tensors]
    with pytest.raises(RuntimeError) as e:
        getattr(ext, fn)(*args)
    assert str(e.value).startswith(message), str(e.value)
    for t, b in zip(tensors, before):
        assert torch.equal(t, b)
