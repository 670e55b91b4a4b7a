"""Rows of the block-scaled e4m3 cache built on the host, independently of
the cache writer: per row the e4m3 codes of the 512 latent channels, four
float32 scales (one per 128 channels), the 64 rotary channels in bfloat16."""

import torch

E4M3 = torch.float8_e4m3fn
LATENT, ROPE, GROUP = 512, 64, 128
ROW_BYTES = 656


def block_scaled_rows(values, generator, spread=2.0):
    """(..., 576) values as (..., 656) uint8 rows. Every group of every row
    gets its own scale, 2 ** U(-spread, spread) / 96, and codes that bring
    the values back to about their size; the rotary part is rounded to
    bfloat16."""
    values = values.float()
    lead = values.shape[:-1]
    scales = (torch.rand(*lead, LATENT // GROUP, generator=generator) * 2 - 1).mul(spread).exp2().div(96.0)
    codes = (values[..., :LATENT] / scales.repeat_interleave(GROUP, -1)).clamp(-448, 448).to(E4M3)
    return pack(codes, scales, values[..., LATENT:].to(torch.bfloat16))


def pack(codes, scales, rope):
    return torch.cat(
        [codes.view(torch.uint8), scales.float().contiguous().view(torch.uint8),
         rope.to(torch.bfloat16).contiguous().view(torch.uint8)], dim=-1).contiguous()


def dequantised(rows):
    """The real values of (..., 656) rows in float64, (..., 576)."""
    codes = rows[..., :LATENT].contiguous().view(E4M3).double()
    scales = rows[..., LATENT:LATENT + 16].contiguous().view(torch.float32).double()
    rope = rows[..., LATENT + 16:].contiguous().view(torch.bfloat16).double()
    return torch.cat([codes * scales.repeat_interleave(GROUP, -1), rope], dim=-1)


def tile_values(rows, dtype):
    """What the kernel's tile holds, in float64: code * scale computed in
    float32 and rounded once to the query's type; the rotary part
    converted to it."""
    codes = rows[..., :LATENT].contiguous().view(E4M3).float()
    scales = rows[..., LATENT:LATENT + 16].contiguous().view(torch.float32)
    rope = rows[..., LATENT + 16:].contiguous().view(torch.bfloat16)
    latent = (codes * scales.repeat_interleave(GROUP, -1)).to(dtype)
    return torch.cat([latent, rope.to(dtype)], dim=-1).double()


def set_scale(rows, index, group, value):
    """Scale `group` of the rows rows[index] set to the float32 `value`."""
    rows[index + (slice(LATENT + 4 * group, LATENT + 4 * group + 4),)] = (
        torch.tensor([value], dtype=torch.float32).view(torch.uint8))


def poison(rows, mask):
    """NaN codes, NaN scales and a NaN rotary part in the rows under mask
    (a boolean mask over the leading dimensions)."""
    rows[mask] = nan_row().to(rows.device)


def nan_row():
    codes = torch.full((LATENT,), 0x7F, dtype=torch.uint8)
    codes[1::2] = 0xFF
    scales = torch.full((4,), float("nan"), dtype=torch.float32).view(torch.uint8)
    rope = torch.full((ROPE,), float("nan"), dtype=torch.bfloat16).view(torch.uint8)
    return torch.cat([codes, scales, rope])


# The unit roundoff of the tile: every real value of the cache is rounded
# once to the query's type on its way into the tile (the rotary part of a
# bfloat16 tile exactly as stored).
TILE_ROUNDOFF = {torch.bfloat16: 2.0**-8, torch.float16: 2.0**-11}


def score_error_bound(q, real, scale, dtype):
    """delta, the bound on how far a scaled score q . k of the kernel's tile
    can lie from that of the real cache: |scale| * u * max over query rows
    and keys of sum_c |q_c k_c|. The log-sum-exp then moves by at most
    delta, every probability by a factor within exp(+-2 delta)."""
    qa = q.double().abs().reshape(-1, q.shape[-1])
    ka = real.nan_to_num(0.0).abs().reshape(-1, real.shape[-1])
    return abs(scale) * TILE_ROUNDOFF[dtype] * (qa @ ka.T).max().item()


def check_within_bound(out, lse, ref_out, ref_lse, vmax, dtype, delta, lse_atol):
    """The checks of a 16-bit cache widened by the tile's rounding: values
    off by u * vmax, probabilities by a factor within exp(+-2 delta)."""
    u = TILE_ROUNDOFF[dtype]  # the roundings of a 16-bit cache's checks
    assert out.dtype == dtype and lse.dtype == torch.float32
    assert out.shape == ref_out.shape and lse.shape == ref_lse.shape
    extra = TILE_ROUNDOFF[dtype] * vmax + 2.0 * (torch.tensor(2.0 * delta).exp().item() - 1.0) * vmax
    torch.testing.assert_close(out.double(), ref_out, atol=u * vmax + extra, rtol=2 * u)
    inf = torch.isinf(ref_lse)
    assert torch.equal(torch.isinf(lse) & (lse > 0), inf), "rows without keys have lse +inf, only they"
    torch.testing.assert_close(lse.double()[~inf], ref_lse[~inf], atol=lse_atol + delta, rtol=1e-6)
