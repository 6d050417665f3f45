"""The synthetic task the example's models are trained on: a sparse Markov chain with copying.

Every token has a few fixed successors with skewed probabilities; now and then the sequence copies
a stretch of itself from further back instead of following the chain. A model that has learnt it
gives peaked next-token distributions (the chain's favourite successor, the copied token), which is
what makes quantization errors visible in top-1 agreement and perplexity; a model with random
weights gives nearly flat ones."""
import torch

SUCCESSOR_PROBS = (0.70, 0.15, 0.10, 0.05)


class MarkovCopyTask:
    def __init__(self, vocab, seed=7, copy_start=0.04, copy_len=(8, 24)):
        g = torch.Generator().manual_seed(seed)
        self.vocab = vocab
        k = len(SUCCESSOR_PROBS)
        # successors[t]: k distinct tokens, the first the most likely
        self.successors = torch.stack([torch.randperm(vocab, generator=g)[:k] for _ in range(vocab)])
        self.probs = torch.tensor(SUCCESSOR_PROBS)
        self.copy_start, self.copy_len = copy_start, copy_len

    def sample(self, n, length, seed):
        """n sequences of `length` tokens (int64, (n, length)), the same for the same seed."""
        g = torch.Generator().manual_seed(seed)
        out = torch.empty(n, length, dtype=torch.long)
        lo, hi = self.copy_len
        for s in range(n):
            seq = [int(torch.randint(self.vocab, (1,), generator=g))]
            src, left = 0, 0
            while len(seq) < length:
                if left == 0 and len(seq) > hi and float(torch.rand(1, generator=g)) < self.copy_start:
                    left = int(torch.randint(lo, hi + 1, (1,), generator=g))
                    src = int(torch.randint(0, len(seq) - left, (1,), generator=g))
                if left:
                    seq.append(seq[src])
                    src, left = src + 1, left - 1
                else:
                    j = int(torch.multinomial(self.probs, 1, generator=g))
                    seq.append(int(self.successors[seq[-1], j]))
            out[s] = torch.tensor(seq)
        return out


# Seeds of the task's sequence sets: training, calibration, held-out matrix errors, the report.
TRAIN_SEED, CALIB_SEED, HELDOUT_SEED, EVAL_SEED = 1, 1_000_001, 2_000_001, 3_000_001
