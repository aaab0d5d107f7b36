package calc

import (
	"testing"
	"time"
)

func TestAdd(t *testing.T) {
	cases := []struct {
		name    string
		a, b, w int
	}{
		{"positive", 1, 2, 3},
		{"negative", -1, -2, -3},
		{"zero", 0, 0, 0},
	}
	for _, c := range cases {
		c := c
		t.Run(c.name, func(t *testing.T) {
			if got := Add(c.a, c.b); got != c.w {
				t.Fatalf("Add(%d, %d) = %d, want %d", c.a, c.b, got, c.w)
			}
		})
	}
}

func TestDiv(t *testing.T) {
	t.Log("dividing by zero must fail")
	if _, err := Div(1, 0); err == nil {
		t.Error("expected an error")
	}
	got, _ := Div(7, 2)
	t.Logf("Div(7, 2) = %d", got)
	if got != 4 {
		t.Errorf("Div(7, 2) = %d, want 4", got)
	}
}

func TestSkipped(t *testing.T) {
	t.Skip("needs a database")
}

func TestParallel(t *testing.T) {
	for _, name := range []string{"a", "b"} {
		name := name
		t.Run(name, func(t *testing.T) {
			t.Parallel()
			time.Sleep(20 * time.Millisecond)
			t.Logf("parallel %s done", name)
		})
	}
}

func TestNested(t *testing.T) {
	t.Run("outer", func(t *testing.T) {
		t.Run("inner_ok", func(t *testing.T) {})
		t.Run("inner_fail", func(t *testing.T) {
			t.Log("about to fail")
			t.Fail()
		})
		t.Run("inner_skip", func(t *testing.T) { t.Skip("not today") })
	})
}
