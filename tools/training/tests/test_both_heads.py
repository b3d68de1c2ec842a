"""A dual reader exported with both heads: each crop is read by the head the consumer would find surer,
and the confidence is the one the consumer computes.

  /usr/bin/python3 -m pytest -q tools/training/tests
"""
import math
import os
import sys

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from models import BothExport, ReaderDual, SequenceExport, read_confidence  # noqa: E402

END = 3


def consumer_confidence(scores):
    """Product of each position's soft-max maximum up to and including the first end class."""
    probs = torch.softmax(scores, -1)
    out = []
    for row in probs:
        conf = 1.0
        for p in row:
            conf *= p.max().item()
            if p.argmax().item() == END:
                break
        out.append(conf)
    return out


def test_read_confidence_stops_at_the_first_end_class():
    torch.manual_seed(0)
    scores = torch.randn(6, 16, 40)
    scores[0, 3, END] = 20.0          # an end class early, characters after it
    scores[1, 0, END] = 20.0          # an empty read
    scores[2, :, END] = -20.0         # no end class at all
    got = read_confidence(scores, END).exp().tolist()
    for a, b in zip(got, consumer_confidence(scores)):
        assert math.isclose(a, b, rel_tol=1e-4)


def test_each_crop_takes_the_surer_head():
    torch.manual_seed(1)
    model = ReaderDual().eval()
    x = torch.rand(8, 3, 48, 144)
    # heads whose reads are sure to different degrees from crop to crop
    slot = torch.randn(8, 16, 40) * torch.linspace(1.0, 8.0, 8).reshape(-1, 1, 1)
    seq = torch.randn(8, 16, 40) * torch.linspace(8.0, 1.0, 8).reshape(-1, 1, 1)
    model.slot_tokens = lambda k, v: slot
    gap = (read_confidence(seq) - read_confidence(slot)).tolist()
    middle = sorted(gap)[len(gap) // 2]
    for margin in (0.0, middle - 1e-3, max(gap) + 1.0):
        both = BothExport(model, margin).eval()
        both.seq.decode = lambda logits: seq
        with torch.no_grad():
            out = both(x)
        chosen_seq = [i for i in range(len(x)) if torch.equal(out[i], seq[i])]
        assert chosen_seq == [i for i, g in enumerate(gap) if g > margin], margin
        assert all(torch.equal(out[i], slot[i]) for i in range(len(x)) if i not in chosen_seq)
    assert 0 < sum(g > 0.0 for g in gap) < len(gap)
    # the network's own heads
    model = ReaderDual().eval()
    model.tokens_last = True
    both = BothExport(model).eval()
    # an untrained network's slot reads are unsure; make one crop's slot read sure and see it chosen
    model.head[2].bias.data[5] += 60.0
    with torch.no_grad():
        slot, seq, out = model(x), SequenceExport(model).eval()(x), both(x)
    assert bool((read_confidence(slot) >= read_confidence(seq)).all())
    assert torch.allclose(out, slot, atol=1e-5)


def scores_of(texts, sure):
    """Scores reading each text (characters as class ids from 4, then the end class), every position as
    sure as `sure` gives (a larger number: a surer read)."""
    out = torch.zeros(len(texts), 16, 40)
    for row, (text, s) in enumerate(zip(texts, sure)):
        for i, c in enumerate(list(text) + [None] * (16 - len(text))):
            out[row, i, END if c is None else 4 + ord(c) - ord("A")] = s
    return out


def test_a_read_with_one_more_last_character_wins_unless_it_repeats():
    model = ReaderDual().eval()
    both = BothExport(model).eval()
    # (slot read, sequence read, which head is surer, expected head)
    cases = [
        ("ABCDEFG", "ABCDEF", "seq", "slot"),      # the sequence head lost the last character
        ("ABCDEF", "ABCDEFG", "slot", "seq"),      # the slot decoder did
        ("ABCDEFF", "ABCDEF", "slot", "slot"),     # a repeated last character: the surer read decides
        ("ABCDEFF", "ABCDEF", "seq", "seq"),
        ("ABCDEF", "ABCDEFF", "slot", "slot"),
        ("XABCDEF", "ABCDEF", "seq", "seq"),       # one more first character: the surer read decides
        ("ABCDEFG", "ABCDEH", "seq", "seq"),       # not the same start
        ("ABCDEFGH", "ABCDEF", "seq", "seq"),      # two more
        ("A", "", "seq", "seq"),                   # nothing to compare with
    ]
    slot = scores_of([c[0] for c in cases], [2.0 if c[2] == "slot" else 1.0 for c in cases])
    seq = scores_of([c[1] for c in cases], [2.0 if c[2] == "seq" else 1.0 for c in cases])
    out = both.choose(slot, seq)
    for i, case in enumerate(cases):
        want = slot if case[3] == "slot" else seq
        assert torch.equal(out[i], want[i]), case


def test_exported_forms_compute_what_training_computes():
    torch.manual_seed(2)
    model = ReaderDual().eval()
    for bn in model.modules():                   # batch-norm statistics unlike the identity
        if isinstance(bn, torch.nn.BatchNorm2d):
            bn.running_mean.uniform_(-0.5, 0.5)
            bn.running_var.uniform_(0.5, 2.0)
            bn.weight.data.uniform_(0.5, 1.5)
    x = torch.rand(3, 3, 48, 144)
    with torch.no_grad():
        # the slot decoder: 1 x 1 convolutions in training, matrix products on unbatched slots in the export
        trained = model(x)
        model.tokens_last = True
        assert torch.allclose(model(x), trained, atol=1e-5)
        # the sequence head reads each row from the map pooled by that row's attention, column by column,
        # a column's sub-steps in order, the top row's steps first
        head, f = model.seqhead, model.features(x)
        a = torch.softmax(head.row_att(f), dim=2)
        rows = []
        for r in range(head.rows):
            e = head.expand((f * a[:, r:r + 1]).sum(2, keepdim=True))                  # B, d * sub, 1, W
            e = e.reshape(-1, head.d, head.sub, head.width).transpose(2, 3).reshape(-1, head.d, 1, head.width * head.sub)
            rows.append(head.cls(head.seq(e)).flatten(2).transpose(1, 2))             # B, W * sub, K
        assert torch.allclose(head(f), torch.cat(rows, 1), atol=1e-5)


def test_greedy_decoding_drops_blanks_and_repeats_within_a_row_only():
    decoder = SequenceExport(ReaderDual().eval())
    steps, per_row = decoder.steps, decoder.steps // 2
    a, b, c = 4, 5, 6
    best = [0] * steps                                   # blank everywhere but:
    best[0:6] = [a, a, 0, a, b, b]                       # A, its repeat, a blank, A again, B and its repeat
    best[per_row - 1] = b                                # B at the top row's end...
    best[per_row:per_row + 2] = [b, c]                   # ...and at the bottom row's start: not a repeat
    logits = torch.randn(1, steps, 203)
    logits[0, torch.arange(steps), torch.tensor(best)] += 20.0
    out = decoder.decode(logits)
    lp = torch.log_softmax(logits, -1)
    kept = [0, 3, 4, per_row - 1, per_row, per_row + 1]  # A A B B B C
    assert out[0].argmax(-1).tolist() == [a, a, b, b, b, c] + [END] * (16 - len(kept))
    assert torch.allclose(out[0, :len(kept)], lp[0, kept])
